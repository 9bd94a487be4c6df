// Fuzz target: the display page's requests to the control host, answered by
// one host with two stand-in controls already made (handles 1 and 2). The
// first byte chooses how the rest is read:
//  - even: lines of text, each one request as the page's script sends it
//    (with the page's key); a line that starts with '!' is a whole body of
//    its own, key or not;
//  - odd: requests built from the bytes, each op with members and values of
//    every kind the page can send (and some it cannot), written as JSON, so
//    that the ops, the members and the conversions are reached at once.
// Every answer is JSON the page can read, {"ok":...}; without the key
// nothing is made or released.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "display/ControlRequest.h"
#include "tests/display/ControlRequestStandIn.h"

namespace {

constexpr std::string_view kKey = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

void Check(const std::string& answer) {
    std::string why;
    const auto read = display::ParseRequestJson(answer, why);
    if (!read || !read->Member("ok") || read->Member("ok")->kind != display::RequestValue::Kind::Bool) std::abort();
}

std::string Keyed(std::string_view request) {
    return "{\"k\":\"" + std::string(kKey) + "\",\"r\":" + std::string(request) + "}";
}

// One request, with the key and then without it: the second changes nothing.
void Answer(display::testing::StandInHost& host, std::string_view request) {
    const size_t before = host.Count();
    Check(display::AnswerControlRequest(Keyed(request), kKey, host));
    const size_t answered = host.Count();
    if (answered > before + 1) std::abort();
    Check(display::AnswerControlRequest("{\"k\":\"\",\"r\":" + std::string(request) + "}", kKey, host));
    if (host.Count() != answered) std::abort();
}

void Lines(display::testing::StandInHost& host, std::string_view input) {
    size_t start = 0;
    for (int lines = 0; start <= input.size() && lines < 64; ++lines) {
        const size_t end = std::min(input.find('\n', start), input.size());
        const std::string_view line = input.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line[0] == '!') {
            const size_t before = host.Count();
            Check(display::AnswerControlRequest(line.substr(1), kKey, host));
            if (line.find(kKey) == std::string_view::npos && host.Count() != before) std::abort();
        } else {
            Answer(host, line);
        }
    }
}

// A value as the page's serializer writes one, or something near it.
std::string Value(FuzzedDataProvider& in, int depth) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: return std::to_string(in.ConsumeIntegral<int32_t>());
        case 1: return std::to_string(in.ConsumeIntegral<uint32_t>());
        case 2: return std::to_string(in.ConsumeIntegral<int64_t>());
        case 3: {
            const double number = in.ConsumeFloatingPoint<double>();
            if (!std::isfinite(number)) return "null";  // as JSON.stringify writes NaN
            char text[40];
            std::snprintf(text, sizeof text, "%.17g", number);
            return text;
        }
        case 4: return base::JsonString(in.ConsumeRandomLengthString(64));
        case 5: return in.ConsumeBool() ? "true" : "false";
        case 6: return "null";
        case 7: {
            // Escapes the reader must decode: surrogates (paired or not), NUL.
            static constexpr const char* escapes[] = {"\\ud83c\\udfa5", "\\ud83c", "\\udfa5", "\\u0000", "\\u00e9",
                                                      "\\\"", "\\\\", "\\/", "\\n"};
            std::string text = "\"";
            for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) text += in.PickValueInArray(escapes);
            return text + "\"";
        }
        case 8: {
            if (depth > 3) return "[]";
            std::string list = "[";
            for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n)
                list += (list.size() > 1 ? "," : "") + Value(in, depth + 1);
            return list + "]";
        }
        default: {
            if (depth > 3) return "{}";
            return "{" + base::JsonString(in.ConsumeRandomLengthString(8)) + ":" + Value(in, depth + 1) + "}";
        }
    }
}

std::string Values(FuzzedDataProvider& in, int most) {
    std::string list = "[";
    for (int n = in.ConsumeIntegralInRange<int>(0, most); n > 0; --n)
        list += (list.size() > 1 ? "," : "") + Value(in, 1);
    return list + "]";
}

std::string Request(FuzzedDataProvider& in) {
    static constexpr const char* ops[] = {"create", "place", "get", "put", "call", "release", "display", "dance"};
    static constexpr const char* names[] = {"ID", "id", "TitleBarText", "titlebartext", "Rate", "Move", "Echo",
                                            "Flag", "Nothing", ""};
    const std::string op = in.PickValueInArray(ops);
    std::string request = "{\"op\":\"" + op + "\"";
    if (op == "create") {
        const std::string gadget = display::testing::kGadgetClass.ToString();
        request += ",\"c\":" + (in.ConsumeBool() ? "\"" + gadget + "\"" : Value(in, 1));
        request += ",\"p\":[";
        for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n)
            request += std::string(request.back() == '[' ? "" : ",") + "[\"" + in.PickValueInArray(names) + "\"," +
                       Value(in, 2) + "]";
        request += "]";
    } else if (op == "display") {
        const bool whole = in.ConsumeBool();
        request += ",\"s\":" + (whole ? std::to_string(in.ConsumeIntegralInRange<uint64_t>(0, 3)) : Value(in, 1));
    } else if (op == "place") {
        request += ",\"l\":[";
        for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
            std::string row = Values(in, 6);
            // A row of five with its visible parts: numbers by fours, or not quite.
            if (in.ConsumeBool()) {
                row = "[" + std::to_string(in.ConsumeIntegralInRange<int>(0, 3));
                for (int i = 0; i < 4; ++i) row += "," + std::to_string(in.ConsumeIntegral<int16_t>());
                row += ",[";
                for (int i = in.ConsumeIntegralInRange<int>(0, 4 * 40); i > 0; --i)
                    row += std::string(row.back() == '[' ? "" : ",") + (in.ConsumeIntegralInRange<int>(0, 15) != 0
                                                                             ? std::to_string(in.ConsumeIntegral<int16_t>())
                                                                             : Value(in, 3));
                row += "]]";
            }
            request += std::string(request.back() == '[' ? "" : ",") + row;
        }
        request += "]";
    } else {
        request += ",\"h\":" + (in.ConsumeBool() ? std::to_string(in.ConsumeIntegralInRange<int>(0, 3)) : Value(in, 1));
        const std::string name = in.ConsumeBool() ? "\"" + std::string(in.PickValueInArray(names)) + "\"" : Value(in, 1);
        request += ",\"n\":" + name;
        request += ",\"a\":" + (in.ConsumeIntegralInRange<int>(0, 7) != 0 ? Values(in, 4) : Value(in, 1));
    }
    return request + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    display::testing::StandInHost host;
    const std::string made = "{\"op\":\"create\",\"c\":\"" + display::testing::kGadgetClass.ToString() + "\",\"p\":[]}";
    for (int i = 0; i < 2; ++i) display::AnswerControlRequest(Keyed(made), kKey, host);
    if (host.Count() != 2) std::abort();
    host.awaited = 1;  // a command call the program waits for, and others it does not

    if ((data[0] & 1) == 0) {
        Lines(host, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
        return 0;
    }
    FuzzedDataProvider in(data + 1, size - 1);
    for (int requests = 0; requests < 32 && in.remaining_bytes() > 0; ++requests) Answer(host, Request(in));
    return 0;
}
