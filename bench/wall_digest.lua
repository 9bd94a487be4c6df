-- wrk script of bench/wall_api.sh: every request carries Digest credentials
-- (MD5-sess, qop=auth) as a browser or curl --digest makes them. Each wrk
-- thread keeps one connection (run with as many threads as connections):
-- a nonce's counts must rise in the order the server sees them, which only
-- one connection per nonce can promise. The first request of a thread is
-- refused with the challenge; its nonce serves the rest.
-- Script argument "anchor": the same credentials, hashed the same way per
-- request, sent with a made-up nonce to a server that does not check them
-- (nginx serving a file), so that both servers face the same client.

local bit = require("bit")
local band, bor, bxor, bnot, rol, tobit, tohex, bswap =
    bit.band, bit.bor, bit.bxor, bit.bnot, bit.rol, bit.tobit, bit.tohex, bit.bswap

local K = {}
for i = 0, 63 do K[i] = tobit(math.floor(math.abs(math.sin(i + 1)) * 2 ^ 32)) end
local S = {}
do
    local rows = { { 7, 12, 17, 22 }, { 5, 9, 14, 20 }, { 4, 11, 16, 23 }, { 6, 10, 15, 21 } }
    for i = 0, 63 do S[i] = rows[math.floor(i / 16) + 1][i % 4 + 1] end
end

local function le32(s, at)
    local a, b, c, d = string.byte(s, at, at + 3)
    return tobit(a + b * 256 + c * 65536 + d * 16777216)
end

-- MD5 as 32 lower-case hex digits.
local function md5(message)
    local length = #message
    local bits = length * 8
    local tail = string.char(bits % 256, math.floor(bits / 256) % 256, math.floor(bits / 65536) % 256,
        math.floor(bits / 16777216) % 256, 0, 0, 0, 0)
    message = message .. "\128" .. string.rep("\0", (55 - length) % 64) .. tail
    local h0, h1, h2, h3 = tobit(0x67452301), tobit(0xefcdab89), tobit(0x98badcfe), tobit(0x10325476)
    local M = {}
    for chunk = 1, #message, 64 do
        for j = 0, 15 do M[j] = le32(message, chunk + 4 * j) end
        local A, B, C, D = h0, h1, h2, h3
        for i = 0, 63 do
            local F, g
            if i < 16 then
                F, g = bor(band(B, C), band(bnot(B), D)), i
            elseif i < 32 then
                F, g = bor(band(D, B), band(bnot(D), C)), (5 * i + 1) % 16
            elseif i < 48 then
                F, g = bxor(B, C, D), (3 * i + 5) % 16
            else
                F, g = bxor(C, bor(B, bnot(D))), (7 * i) % 16
            end
            F = tobit(F + A + K[i] + M[g])
            A, D, C = D, C, B
            B = tobit(B + rol(F, S[i]))
        end
        h0, h1, h2, h3 = tobit(h0 + A), tobit(h1 + B), tobit(h2 + C), tobit(h3 + D)
    end
    return tohex(bswap(h0)) .. tohex(bswap(h1)) .. tohex(bswap(h2)) .. tohex(bswap(h3))
end

local user, password = "admin", "a"
local uri, ha2, cnonce
local nonce, realm, key
local count = 0

local function take_challenge(challenge)
    nonce = challenge:match('nonce="([^"]+)"')
    realm = challenge:match('realm="([^"]*)"') or ""
    key = md5(md5(user .. ":" .. realm .. ":" .. password) .. ":" .. nonce .. ":" .. cnonce)
    count = 0
end

function init(args)
    uri = wrk.path
    ha2 = md5("GET:" .. uri)
    math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16) % 100000)
    cnonce = string.format("%08x%08x", math.random(0, 0x7fffffff), math.random(0, 0x7fffffff))
    if md5("") ~= "d41d8cd98f00b204e9800998ecf8427e" or md5(string.rep("a", 64)) ~=
        "014842d480b571495a4a0363793f7367" then
        error("the script's MD5 is wrong")
    end
    if args[1] == "anchor" then take_challenge('realm="/123", nonce="' .. string.rep("0", 32) .. '"') end
end

function request()
    if not nonce then return wrk.format("GET", uri) end
    count = count + 1
    local nc = string.format("%08x", count)
    local response = md5(key .. ":" .. nonce .. ":" .. nc .. ":" .. cnonce .. ":auth:" .. ha2)
    return wrk.format("GET", uri, {
        Authorization = 'Digest username="' .. user .. '", realm="' .. realm .. '", nonce="' .. nonce ..
            '", uri="' .. uri .. '", algorithm=MD5-sess, response="' .. response .. '", qop=auth, nc=' .. nc ..
            ', cnonce="' .. cnonce .. '"'
    })
end

function response(status, headers, body)
    if status ~= 401 then return end
    for name, value in pairs(headers) do
        if name:lower() == "www-authenticate" then take_challenge(value) end
    end
end
