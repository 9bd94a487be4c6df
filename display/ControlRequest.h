// The display page's requests to the program's control host, read and
// answered here without the page's script engine: each POST body on the
// program's URI scheme is the JSON text {"k":<the page's key>,"r":<request>},
// where the request names its op ("create", "place", "get", "put", "call",
// "release", and "display", the page's word that it is about to hand a wall
// command to its function) with the values that op needs, or is a "batch":
// the requests the page held back (controls made and their properties set,
// which need no answer of their own) followed by the one it waits for, all
// answered in order in one exchange. In a batch, a handle -k names the
// control made by the batch's k-th "create". The reading is bounded in size,
// depth and count before anything is made of it; the answer is JSON text
// {"ok":true,...} or {"ok":false,"e":<why>,"c":<result code>}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/JsonRead.h"
#include "platform/com/Com.h"

namespace display {

// A request body larger than this is refused unread.
constexpr size_t kLargestRequest = 1 << 20;
// Values in one request, and how deeply they nest; a request of the page
// needs a handful of each (a place list: one row of five per control, with
// up to four values per visible rectangle when only parts of it show).
constexpr size_t kMostRequestValues = 1 << 16;
constexpr int kDeepestRequest = 8;
constexpr int kLargestArgumentCount = 64;
constexpr size_t kMostParams = 1024;
// Requests in one batch.
constexpr size_t kMostBatched = 4096;

// One value of a request's JSON text.
using RequestValue = base::JsonValue;

// Reads one JSON text (RFC 8259, as JSON.stringify writes it); nullopt, with
// the reason in `why`, for anything else or anything past the bounds above.
std::optional<RequestValue> ParseRequestJson(std::string_view text, std::string& why);

// Visible rectangles of one control that a place row may carry; the page
// sends no more, and the rest of a longer list is left to the page.
constexpr size_t kMostVisibleRects = 32;

// A rectangle in page pixels (not yet zoomed).
struct PageRect {
    double left = 0, top = 0, width = 0, height = 0;
};

// Where the page shows one control's picture, in page pixels (not yet
// zoomed): its element's content box, and, when the page shows only parts
// of it (clipped, or under page content), those parts, in the same
// coordinates as the box.
struct ControlPlace {
    uint32_t handle = 0;
    double left = 0, top = 0, width = 0, height = 0;
    bool partly = false;             // only `visible` shows; none of it when empty
    std::vector<PageRect> visible;
};

// A <param name= value=> child of a control's element.
using ControlParam = std::pair<std::string, std::string>;

// What the requests act on: the program's controls, or a test's stand-ins.
class IControlRequestHost {
public:
    virtual ~IControlRequestHost() = default;
    // Makes a control of the class with its params; the whole answer, and
    // the new control's handle in `made` (left as it is when none was made).
    virtual std::string Create(const platform::com::Guid& clsid, std::span<const ControlParam> params,
                               uint32_t& made) = 0;
    // Lays the shown controls' pictures out, the first lowest; the whole answer.
    virtual std::string Place(std::span<const ControlPlace> places) = 0;
    // The live control of that handle, or null.
    virtual platform::com::IDispatch* Find(uint32_t handle) = 0;
    virtual void Release(uint32_t handle) = 0;
    // The page is about to hand the wall command of this serial to its
    // function: true lets it (the command then counts as given), false when
    // the program has given that call up.
    virtual bool Delivering(uint64_t serial) = 0;
};

// The answer to one request body from the page that holds `key`; a body
// without that key is refused before anything else is read from it.
std::string AnswerControlRequest(std::string_view body, std::string_view key, IControlRequestHost& host);

// The answers' two forms: {"ok":true[,members]} and the failure with its
// text (the reason, the result's meaning and number) and result code.
std::string RequestSuccess(std::string_view members = {});
std::string RequestFailure(std::string_view why, platform::com::HRESULT code = platform::com::E_FAIL);

// The refusal every request gets from anywhere but the program's own page.
inline constexpr std::string_view kOnlyTheProgramsPage = "controls are only for the display program's own page";

}  // namespace display
