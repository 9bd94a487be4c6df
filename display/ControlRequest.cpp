// Reading and answering the display page's control requests.
#include "display/ControlRequest.h"

#include <algorithm>
#include <cmath>

#include "base/Json.h"
#include "base/Text.h"
#include "platform/com/Control.h"
#include "platform/com/Variant.h"
#include "platform/system/Debug.h"

namespace display {

namespace {

using namespace platform::com;

std::string_view TextOf(const RequestValue* value) {
    return value && value->IsText() ? std::string_view(value->text) : std::string_view();
}

double NumberOf(const RequestValue* value) { return value && value->IsNumber() ? value->number : 0; }

// A handle as the page sends it: a number that can name a control.
std::optional<uint32_t> HandleOf(const RequestValue* value) {
    if (!value || !value->IsNumber() || !(value->number >= 0 && value->number <= 4294967295.0)) return std::nullopt;
    return static_cast<uint32_t>(value->number);
}

// The controls made so far by the batch being answered, in order (0: the
// create failed); empty outside a batch.
using MadeInBatch = std::vector<uint32_t>;

// A request's handle: a control's own, or -k for the k-th made in its batch.
std::optional<uint32_t> TargetOf(const RequestValue* value, const MadeInBatch& made) {
    if (value && value->IsNumber() && value->number < 0 && value->number == std::trunc(value->number) &&
        -value->number <= static_cast<double>(made.size())) {
        const uint32_t handle = made[static_cast<size_t>(-value->number) - 1];
        return handle != 0 ? std::optional<uint32_t>(handle) : std::nullopt;
    }
    return HandleOf(value);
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
    // A member that cannot be read is a method: the page makes it a function,
    // and may send a call that gives nothing back on without waiting for it.
    if (result == DISP_E_MEMBERNOTFOUND) {
        void* raw = nullptr;
        bool nothing = false;
        if (Succeeded(t.control.QueryInterface(IID_IControlInfo, &raw)) && raw) {
            auto* info = static_cast<IControlInfo*>(raw);
            nothing = info->ReturnsNothing(id);
            info->Release();
        }
        return RequestSuccess(nothing ? "\"m\":true,\"n\":true" : "\"m\":true");
    }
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

std::string Create(const RequestValue& request, IControlRequestHost& host, uint32_t& made) {
    const std::string_view classText = TextOf(request.Member("c"));
    const std::optional<Guid> clsid = Guid::Parse(classText);
    if (!clsid) return RequestFailure("not a class id: " + std::string(classText));
    // <param name= value=> children, as the browser set them at creation.
    std::vector<ControlParam> params;
    if (const RequestValue* list = request.Member("p"); list && list->IsList())
        for (size_t i = 0; i < list->items.size() && i < kMostParams; ++i)
            params.emplace_back(TextOf(list->items[i].At(0)), TextOf(list->items[i].At(1)));
    return host.Create(*clsid, params, made);
}

std::string Place(const RequestValue& request, IControlRequestHost& host, const MadeInBatch& made) {
    const RequestValue* list = request.Member("l");
    if (!list || !list->IsList()) return RequestFailure("not a control request");
    std::vector<ControlPlace> places;
    places.reserve(list->items.size());
    for (const RequestValue& row : list->items) {
        const std::optional<uint32_t> handle = TargetOf(row.At(0), made);
        if (!handle) continue;
        ControlPlace& place = places.emplace_back();
        place.handle = *handle;
        place.left = NumberOf(row.At(1));
        place.top = NumberOf(row.At(2));
        place.width = NumberOf(row.At(3));
        place.height = NumberOf(row.At(4));
        // [handle, left, top, width, height, [left, top, width, height, ...]]
        // when only parts show: a sixth member that is no list shows nothing.
        if (const RequestValue* parts = row.At(5)) {
            place.partly = true;
            if (!parts->IsList()) continue;
            const size_t count = std::min(parts->items.size() / 4, kMostVisibleRects);
            place.visible.reserve(count);
            for (size_t i = 0; i < count; ++i)
                place.visible.push_back({NumberOf(&parts->items[4 * i]), NumberOf(&parts->items[4 * i + 1]),
                                         NumberOf(&parts->items[4 * i + 2]), NumberOf(&parts->items[4 * i + 3])});
        }
    }
    return host.Place(places);
}

}  // namespace

std::optional<RequestValue> ParseRequestJson(std::string_view text, std::string& why) {
    static constexpr base::JsonLimits kRequestLimits{kLargestRequest, kMostRequestValues, kDeepestRequest};
    std::optional<RequestValue> value = base::ParseJson(text, kRequestLimits, why);
    if (!value) why = text.size() > kLargestRequest ? "control request too large" : "not a control request: " + why;
    return value;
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

namespace {

// One request (not a batch), `made` the controls its batch made before it.
std::string AnswerOne(const RequestValue& request, IControlRequestHost& host, MadeInBatch& made) {
    if (request.kind != RequestValue::Kind::Object) return RequestFailure("not a control request");
    const std::string_view op = TextOf(request.Member("op"));
    if (op == "create") {
        uint32_t handle = 0;
        std::string answer = Create(request, host, handle);
        made.push_back(handle);
        return answer;
    }
    if (op == "place") return Place(request, host, made);
    if (op == "display") {
        const RequestValue* serial = request.Member("s");
        // A serial is a whole number the page's number type holds exactly.
        if (!serial || !serial->IsNumber() || !(serial->number >= 0 && serial->number <= 9007199254740992.0) ||
            serial->number != std::trunc(serial->number))
            return RequestFailure("not a control request");
        return host.Delivering(static_cast<uint64_t>(serial->number)) ? RequestSuccess()
                                                                      : RequestFailure("the command was given up");
    }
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
    const std::optional<uint32_t> handle = TargetOf(request.Member("h"), made);
    IDispatch* control = handle ? host.Find(*handle) : nullptr;
    if (!control) return RequestFailure("the control was released");
    const Target target{host, *handle, *control, std::string(TextOf(request.Member("n"))), request.Member("a")};
    for (const Row& row : rows)
        if (row.op == op) return row.answer(target);
    return RequestFailure("not a control request");
}

// Every request of a batch, in order, whatever an earlier one's outcome (a
// page that sent them on has gone on as if each were done): the answers
// in a list, the last the one the page waits for.
std::string AnswerBatch(const RequestValue& batch, IControlRequestHost& host) {
    const RequestValue* list = batch.Member("l");
    if (!list || !list->IsList() || list->items.empty() || list->items.size() > kMostBatched)
        return RequestFailure("not a control request");
    MadeInBatch made;
    std::string answers;
    for (const RequestValue& request : list->items) {
        const bool nested = request.kind == RequestValue::Kind::Object && TextOf(request.Member("op")) == "batch";
        answers += answers.empty() ? "" : ",";
        answers += nested ? RequestFailure("not a control request") : AnswerOne(request, host, made);
    }
    return RequestSuccess("\"l\":[" + answers + "]");
}

}  // namespace

std::string AnswerControlRequest(std::string_view body, std::string_view key, IControlRequestHost& host) {
    std::string why;
    const std::optional<RequestValue> parsed = ParseRequestJson(body, why);
    if (!parsed || parsed->kind != RequestValue::Kind::Object)
        return RequestFailure(why.empty() ? "not a control request" : why);
    if (!SameKey(TextOf(parsed->Member("k")), key)) return RequestFailure(kOnlyTheProgramsPage);
    const RequestValue* request = parsed->Member("r");
    if (!request || request->kind != RequestValue::Kind::Object) return RequestFailure("not a control request");
    const bool batch = TextOf(request->Member("op")) == "batch";
    // Each exchange costs the page a turn of the program's main thread: the
    // trace says what one carried.
    std::string ops;
    const RequestValue* list = batch ? request->Member("l") : nullptr;
    const size_t count = list && list->IsList() ? list->items.size() : 1;
    for (size_t i = 0; i < std::min<size_t>(count, 16); ++i)
        ops.append(ops.empty() ? "" : " ").append(TextOf((list ? &list->items[i] : request)->Member("op")));
    if (count > 16) ops += " and " + std::to_string(count - 16) + " more";
    platform::DebugOutput("vantrel: one exchange with the page: %s\n", ops.c_str());
    if (batch) return AnswerBatch(*request, host);
    MadeInBatch none;
    return AnswerOne(*request, host, none);
}

}  // namespace display
