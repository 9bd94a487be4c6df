// Reading and answering the display page's control requests.
#include "display/ControlRequest.h"

#include <charconv>
#include <cmath>

#include "base/Json.h"
#include "base/Text.h"
#include "platform/com/Variant.h"

namespace display {

namespace {

using namespace platform::com;

// A recursive reader over the bounded text: depth is bounded, so is the stack.
class JsonReader {
public:
    JsonReader(std::string_view text, std::string& why) : text(text), why(why) {}

    std::optional<RequestValue> Document() {
        RequestValue value;
        if (!Value(value, 0)) return std::nullopt;
        SkipBlanks();
        if (at != text.size()) return Fail("text after the value");
        return value;
    }

private:
    std::nullopt_t Fail(std::string_view reason) {
        if (why.empty()) why = "not a control request: " + std::string(reason);
        return std::nullopt;
    }
    bool Failed(std::string_view reason) {
        Fail(reason);
        return false;
    }

    void SkipBlanks() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    }
    bool Take(char wanted) {
        SkipBlanks();
        if (at < text.size() && text[at] == wanted) {
            ++at;
            return true;
        }
        return false;
    }
    bool Word(std::string_view word) {
        if (text.substr(at, word.size()) != word) return false;
        at += word.size();
        return true;
    }

    bool Value(RequestValue& out, int depth) {
        if (++values > kMostRequestValues) return Failed("too many values");
        if (depth > kDeepestRequest) return Failed("nested too deeply");
        SkipBlanks();
        if (at >= text.size()) return Failed("the text ends early");
        switch (text[at]) {
            case '{': return Object(out, depth);
            case '[': return List(out, depth);
            case '"':
                out.kind = RequestValue::Kind::Text;
                return Text(out.text);
            case 't':
            case 'f':
                out.kind = RequestValue::Kind::Bool;
                out.flag = text[at] == 't';
                return Word(out.flag ? "true" : "false") || Failed("not a value");
            case 'n':
                out.kind = RequestValue::Kind::Null;
                return Word("null") || Failed("not a value");
            default:
                out.kind = RequestValue::Kind::Number;
                return Number(out.number);
        }
    }

    bool Object(RequestValue& out, int depth) {
        out.kind = RequestValue::Kind::Object;
        ++at;
        if (Take('}')) return true;
        do {
            SkipBlanks();
            if (at >= text.size() || text[at] != '"') return Failed("a member without a name");
            std::string name;
            if (!Text(name)) return false;
            if (!Take(':')) return Failed("a member without ':'");
            RequestValue value;
            if (!Value(value, depth + 1)) return false;
            out.names.push_back(std::move(name));
            out.items.push_back(std::move(value));
        } while (Take(','));
        return Take('}') || Failed("an object without its end");
    }

    bool List(RequestValue& out, int depth) {
        out.kind = RequestValue::Kind::List;
        ++at;
        if (Take(']')) return true;
        do {
            RequestValue value;
            if (!Value(value, depth + 1)) return false;
            out.items.push_back(std::move(value));
        } while (Take(','));
        return Take(']') || Failed("a list without its end");
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, read without the locale.
    bool Number(double& out) {
        const size_t start = at;
        auto digits = [&] {
            const size_t first = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
            return at - first;
        };
        if (at < text.size() && text[at] == '-') ++at;
        const size_t whole = digits();
        if (whole == 0 || (whole > 1 && text[at - whole] == '0')) return Failed("not a number");
        if (at < text.size() && text[at] == '.') {
            ++at;
            if (digits() == 0) return Failed("not a number");
        }
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            ++at;
            if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
            if (digits() == 0) return Failed("not a number");
        }
        const char* first = text.data() + start;
        const auto [end, error] = std::from_chars(first, text.data() + at, out);
        if (error != std::errc() || end != text.data() + at || !std::isfinite(out))
            return Failed("a number out of range");
        return true;
    }

    static void Append(std::string& out, uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    bool Hex4(uint32_t& out) {
        if (text.size() - at < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text[at++];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return false;
            out = out << 4 | static_cast<uint32_t>(digit);
        }
        return true;
    }

    // A quoted text: escapes decoded, a lone surrogate (which the page's
    // strings may hold) as U+FFFD, bytes that are not UTF-8 likewise.
    bool Text(std::string& out) {
        ++at;
        bool plain = true;
        while (true) {
            if (at >= text.size()) return Failed("a text without its end");
            const unsigned char c = static_cast<unsigned char>(text[at]);
            if (c == '"') break;
            if (c < 0x20) return Failed("a control character in a text");
            if (c >= 0x80) plain = false;
            if (c != '\\') {
                out += static_cast<char>(c);
                ++at;
                continue;
            }
            if (++at >= text.size()) return Failed("a text without its end");
            const char escape = text[at++];
            switch (escape) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t code = 0;
                    if (!Hex4(code)) return Failed("a bad \\u escape");
                    if (code >= 0xD800 && code <= 0xDBFF && text.substr(at, 2) == "\\u") {
                        const size_t back = at;
                        at += 2;
                        uint32_t low = 0;
                        if (!Hex4(low)) return Failed("a bad \\u escape");
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            at = back;  // the next escape stands on its own
                        }
                    }
                    if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
                    Append(out, code);
                    break;
                }
                default: return Failed("a bad escape");
            }
        }
        ++at;
        if (!plain) out = base::ValidUtf8(out);
        return true;
    }

    const std::string_view text;
    std::string& why;
    size_t at = 0;
    size_t values = 0;
};

std::string_view TextOf(const RequestValue* value) {
    return value && value->IsText() ? std::string_view(value->text) : std::string_view();
}

double NumberOf(const RequestValue* value) { return value && value->IsNumber() ? value->number : 0; }

// A handle as the page sends it: a number that can name a control.
std::optional<uint32_t> HandleOf(const RequestValue* value) {
    if (!value || !value->IsNumber() || !(value->number >= 0 && value->number <= 4294967295.0)) return std::nullopt;
    return static_cast<uint32_t>(value->number);
}

// A value of the page as a dispatch argument: numbers (whole ones as long,
// or unsigned long above its range), texts, booleans, nothing. A text that
// holds a NUL character cannot reach a control whole, so it is refused.
std::optional<Variant> ArgumentOf(const RequestValue& value) {
    switch (value.kind) {
        case RequestValue::Kind::Null: return Variant();
        case RequestValue::Kind::Bool: return Variant::FromBool(value.flag);
        case RequestValue::Kind::Number: {
            const double number = value.number;
            if (number == std::trunc(number)) {
                if (number >= -2147483648.0 && number <= 2147483647.0)
                    return Variant::FromLong(static_cast<int32_t>(number));
                if (number > 0 && number <= 4294967295.0) return Variant::FromULong(static_cast<uint32_t>(number));
            }
            return Variant::FromDouble(number);
        }
        case RequestValue::Kind::Text:
            if (value.text.find('\0') != std::string::npos) return std::nullopt;
            return Variant::FromText(value.text);
        default: return std::nullopt;
    }
}

// The arguments of a request; nullopt when one is not a plain value.
std::optional<std::vector<Variant>> ArgumentsOf(const RequestValue* list) {
    if (!list || !list->IsList() || list->items.size() > static_cast<size_t>(kLargestArgumentCount))
        return std::nullopt;
    std::vector<Variant> arguments;
    arguments.reserve(list->items.size());
    for (const RequestValue& item : list->items) {
        std::optional<Variant> argument = ArgumentOf(item);
        if (!argument) return std::nullopt;
        arguments.push_back(std::move(*argument));
    }
    return arguments;
}

// Key texts compared without stopping at the first difference.
bool SameKey(std::string_view given, std::string_view key) {
    if (key.empty() || given.size() != key.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < key.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ key[i]);
    return difference == 0;
}

// One request on one control.
struct Target {
    IControlRequestHost& host;
    uint32_t handle;
    IDispatch& control;
    std::string name;
    const RequestValue* arguments;
};

std::string Get(const Target& t) {
    DISPID id = 0;
    if (Failed(t.control.GetIDOfName(t.name, &id))) return RequestSuccess("\"u\":true");
    Variant value;
    const HRESULT result = t.control.Invoke(id, PropertyGet, {}, &value);
    // A member that cannot be read is a method: the page makes it a function.
    if (result == DISP_E_MEMBERNOTFOUND) return RequestSuccess("\"m\":true");
    if (Failed(result)) return RequestFailure(t.name, result);
    return RequestSuccess("\"v\":" + JsonOf(value));
}

std::string Put(const Target& t) {
    DISPID id = 0;
    if (Failed(t.control.GetIDOfName(t.name, &id))) return RequestSuccess("\"u\":true");
    const std::optional<std::vector<Variant>> values = ArgumentsOf(t.arguments);
    if (!values || values->size() != 1) return RequestFailure(t.name, DISP_E_TYPEMISMATCH);
    const HRESULT result = t.control.Invoke(id, PropertyPut, *values, nullptr);
    return Failed(result) ? RequestFailure(t.name, result) : RequestSuccess();
}

std::string Call(const Target& t) {
    DISPID id = 0;
    if (Failed(t.control.GetIDOfName(t.name, &id))) return RequestFailure(t.name, DISP_E_UNKNOWNNAME);
    const std::optional<std::vector<Variant>> values = ArgumentsOf(t.arguments);
    if (!values) return RequestFailure(t.name, DISP_E_TYPEMISMATCH);
    Variant result;
    // The call's result is the method's return value or its trailing output.
    const HRESULT called = t.control.Invoke(id, Method, *values, &result);
    if (Failed(called)) return RequestFailure(t.name, called);
    return RequestSuccess("\"v\":" + JsonOf(result));
}

std::string Drop(const Target& t) {
    t.host.Release(t.handle);
    return RequestSuccess();
}

std::string Create(const RequestValue& request, IControlRequestHost& host) {
    const std::string_view classText = TextOf(request.Member("c"));
    const std::optional<Guid> clsid = Guid::Parse(classText);
    if (!clsid) return RequestFailure("not a class id: " + std::string(classText));
    // <param name= value=> children, as the browser set them at creation.
    std::vector<ControlParam> params;
    if (const RequestValue* list = request.Member("p"); list && list->IsList())
        for (size_t i = 0; i < list->items.size() && i < kMostParams; ++i)
            params.emplace_back(TextOf(list->items[i].At(0)), TextOf(list->items[i].At(1)));
    return host.Create(*clsid, params);
}

std::string Place(const RequestValue& request, IControlRequestHost& host) {
    const RequestValue* list = request.Member("l");
    if (!list || !list->IsList()) return RequestFailure("not a control request");
    std::vector<ControlPlace> places;
    places.reserve(list->items.size());
    for (const RequestValue& row : list->items) {
        const std::optional<uint32_t> handle = HandleOf(row.At(0));
        if (!handle) continue;
        places.push_back({*handle, NumberOf(row.At(1)), NumberOf(row.At(2)), NumberOf(row.At(3)), NumberOf(row.At(4))});
    }
    return host.Place(places);
}

}  // namespace

const RequestValue* RequestValue::Member(std::string_view name) const {
    if (kind != Kind::Object) return nullptr;
    for (size_t i = names.size(); i-- > 0;)
        if (names[i] == name) return &items[i];
    return nullptr;
}

const RequestValue* RequestValue::At(size_t index) const {
    return kind == Kind::List && index < items.size() ? &items[index] : nullptr;
}

std::optional<RequestValue> ParseRequestJson(std::string_view text, std::string& why) {
    why.clear();
    if (text.size() > kLargestRequest) {
        why = "control request too large";
        return std::nullopt;
    }
    return JsonReader(text, why).Document();
}

std::string RequestSuccess(std::string_view members) {
    std::string out = "{\"ok\":true";
    if (!members.empty()) out.append(",").append(members);
    return out + "}";
}

std::string RequestFailure(std::string_view why, HRESULT code) {
    std::string text(why);
    if (const char* meaning = ResultMeaning(code)) text.append(": ").append(meaning);
    text += " (" + ResultNumber(code) + ")";
    return "{\"ok\":false,\"e\":" + base::JsonString(text) + ",\"c\":" + std::to_string(code) + "}";
}

std::string AnswerControlRequest(std::string_view body, std::string_view key, IControlRequestHost& host) {
    std::string why;
    const std::optional<RequestValue> parsed = ParseRequestJson(body, why);
    if (!parsed || parsed->kind != RequestValue::Kind::Object)
        return RequestFailure(why.empty() ? "not a control request" : why);
    if (!SameKey(TextOf(parsed->Member("k")), key)) return RequestFailure(kOnlyTheProgramsPage);
    const RequestValue* request = parsed->Member("r");
    if (!request || request->kind != RequestValue::Kind::Object) return RequestFailure("not a control request");

    const std::string_view op = TextOf(request->Member("op"));
    if (op == "create") return Create(*request, host);
    if (op == "place") return Place(*request, host);
    // What the page's script asks of one control, by the request's op.
    struct Row {
        std::string_view op;
        std::string (*answer)(const Target& target);
    };
    static constexpr Row rows[] = {
        {"get", &Get},
        {"put", &Put},
        {"call", &Call},
        {"release", &Drop},
    };
    const std::optional<uint32_t> handle = HandleOf(request->Member("h"));
    IDispatch* control = handle ? host.Find(*handle) : nullptr;
    if (!control) return RequestFailure("the control was released");
    const Target target{host, *handle, *control, std::string(TextOf(request->Member("n"))), request->Member("a")};
    for (const Row& row : rows)
        if (row.op == op) return row.answer(target);
    return RequestFailure("not a control request");
}

}  // namespace display
