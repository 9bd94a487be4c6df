// Backup, restore, image upload and image sending (see SystemBackup.h).
#include "utility/backup/SystemBackup.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/Codec.h"
#include "base/Multipart.h"
#include "base/XmlText.h"
#include "platform/system/Debug.h"
#include "platform/system/System.h"
#include "utility/backup/BackupHttp.h"
#include "utility/files/FileMethods.h"
#include "utility/http/HttpHelpers.h"

namespace korvane {

namespace {

constexpr const char* kDone = "0";
constexpr const char* kNoLocalFile = "200";
constexpr const char* kNotABackup = "201";
constexpr const char* kRefused = "204";
constexpr const char* kNoAnswer = "205";

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Backup looks for the bare tag with its ">", so an element that already carries attributes is not
// stamped again. Restore looks for the form without ">", which matches stamped and unstamped files
// alike.
constexpr std::string_view kBackupElement = "<SystemBackup>";
constexpr std::string_view kBackupOpen = "<SystemBackup";
constexpr std::string_view kBackupClose = "</SystemBackup>";
constexpr std::string_view kProductAttribute = "productType=\"";
constexpr size_t kLongestProduct = 15;
// What a page writes when it restores a backup that names no product.
constexpr std::string_view kDefaultProduct = "NVR";

// The same two statuses for which BackupExchange applies bodyLimit and asks `enough`; the body of
// any other status falls under refusalLimit.
bool IsOk(int status) { return status == 200 || status == 204; }

// The product type a backup document names; nullopt when it names none.
std::optional<std::string_view> ProductOf(std::string_view document) {
    // Takes the first match anywhere in the text, without parsing the XML. The result is a view
    // into `document`, which must outlive it.
    size_t at = document.find(kProductAttribute);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = document.substr(at + kProductAttribute.size());
    // Without a closing quote find gives npos, and the minimum then bounds the view to 15 bytes.
    // From productType="NVR" version="2" it yields NVR.
    return rest.substr(0, std::min(rest.find('"'), kLongestProduct));
}

}  // namespace

std::string UploadFileNameField(const std::string& pagePath) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string field;
    // The escapes PercentEscape has already written pass through unchanged, since "%" counts as
    // punctuation and its hex digits as letters or digits.
    for (char c : PercentEscape(pagePath, 1)) {
        // The character functions are undefined for negative values, which a plain char from 0x80
        // up can be.
        const auto u = static_cast<unsigned char>(c);
        const bool kept = u < 0x80 && (std::isalnum(u) || std::ispunct(u));
        if (kept) {
            field += c;
        } else {
            // High half first, then low: a blank (0x20) becomes %20, and the byte 0xE9 becomes
            // %E9.
            field += '%';
            field += kHex[u >> 4];
            field += kHex[u & 0xF];
        }
    }
    return field;
}

CSystemBackup::CSystemBackup(IEventPath& path, BackupSettings settings) : path(path), settings(settings) {}

CSystemBackup::~CSystemBackup() {
    // Cleared before the wait, so that a running exchange ends early and RunUpload leaves without
    // sending its event. The wait also keeps `this` valid for the thread.
    keepGoing.store(false);
    uploadThreads.WaitAll();
}

std::optional<std::string> CSystemBackup::SystemBackup(const std::string& url, const std::string& user,
                                                       const std::string& password, const std::string& product,
                                                       const std::string& version, const std::string& localFile) {
    HttpUrl parts;
    if (!SplitHttpUrl(url, parts)) return std::nullopt;
    BackupHttpAnswer answer;
    std::string endMarker;
    BackupHttpRequest request;
    request.host = parts.host;
    request.port = parts.port;
    request.user = user;
    request.password = password;
    request.path = parts.path;
    request.connectTimeoutSeconds = settings.backupTimeoutSeconds;
    request.receiveTimeoutSeconds = settings.backupTimeoutSeconds;
    request.bodyLimit = settings.fileLimit;
    // A multipart answer ends with its closing delimiter, whether or not the
    // server closes the connection after it.
    request.enough = [&](std::string_view received) {
        // The marker is built once, from the content type the exchange has put into `answer` by
        // the time body bytes arrive. It stays empty for an answer that is not multipart, which is
        // then read to its end. A boundary of abc gives --abc--.
        if (endMarker.empty()) {
            std::optional<std::string_view> boundary = base::MultipartBoundary(answer.contentType);
            if (!boundary) return false;
            endMarker = "--" + std::string(*boundary) + "--";
        }
        return received.find(endMarker) != std::string_view::npos;
    };
    const bool whole = BackupExchange(request, answer);
    // The status is judged before `whole` and `cut`: refusalLimit is left at 0 here, so a refusal
    // that has a body can come back as cut and must still give "204".
    if (answer.status == 0) return kNoAnswer;
    if (!IsOk(answer.status)) return kRefused;
    if (!whole || answer.cut) return kNoAnswer;

    std::string_view body = answer.body;
    if (!endMarker.empty()) {
        // The last piece received may reach past the closing delimiter; what follows it is
        // dropped.
        size_t end = body.find(endMarker);
        if (end != std::string_view::npos) body = body.substr(0, end + endMarker.size());
    }
    std::string file(kByteOrderMark);
    size_t element = body.find(kBackupElement);
    // Without the bare element the answer is saved as it came, with only the byte-order mark in
    // front.
    if (element == std::string_view::npos) {
        file.append(body);
    } else {
        // The stamp goes inside the element's opening tag, right after its name.
        const size_t at = element + kBackupOpen.size();
        // For product NVR and version 2, <SystemBackup> becomes <SystemBackup productType="NVR"
        // version="2">. The split falls just before the ">", which the last append brings back.
        file.append(body.substr(0, at));
        file += " productType=\"";
        base::AppendXmlEscaped(product, file);
        file += "\" version=\"";
        base::AppendXmlEscaped(version, file);
        file += "\"";
        file.append(body.substr(at));
    }
    // Reached only with a complete answer, so the earlier returns leave an existing backup
    // untouched.
    if (!platform::WriteFileAtomic(localFile, file)) return kNoLocalFile;
    return kDone;
}

std::optional<std::string> CSystemBackup::SystemRestore(const std::string& url, const std::string& user,
                                                        const std::string& password, const std::string& product,
                                                        const std::string& localFile) {
    // The file is checked before the URL is split, so an unreadable file gives "200" even when the
    // URL is malformed.
    std::optional<std::string> document = ReadRegularFile(localFile, settings.fileLimit);
    if (!document) return kNoLocalFile;
    if (document->find(kBackupOpen) == std::string::npos || document->find(kBackupClose) == std::string::npos)
        return kNotABackup;
    // The backup keeps the product escaped as an attribute value.
    std::optional<std::string_view> named = ProductOf(*document);
    // Both sides are compared in escaped form: a product A&B stands in the file as A&amp;B. A file
    // that names no product passes only for NVR.
    if (named ? *named != base::XmlEscaped(product) : product != kDefaultProduct) return kNotABackup;

    HttpUrl parts;
    if (!SplitHttpUrl(url, parts)) return std::nullopt;
    BackupHttpRequest request;
    request.host = parts.host;
    request.port = parts.port;
    request.user = user;
    request.password = password;
    request.verb = "POST";
    request.path = "/Media/System/restore";
    request.headers = {"Accept: */*", "Content-Type: text/xml; boundary=myboundary", "Accept-Encoding: gzip, deflate",
                       "Connection: Keep-Alive", "Cache-Control: no-cache"};
    // The body is a view, so `document` must stay unchanged until the exchange returns.
    request.body = *document;
    request.connectTimeoutSeconds = settings.restoreConnectTimeoutSeconds;
    request.receiveTimeoutSeconds = settings.restoreReceiveTimeoutSeconds;
    // Only a refusal's text is used.
    request.refusalLimit = kRestoreAnswerBytes;
    BackupHttpAnswer answer;
    const bool whole = BackupExchange(request, answer);
    if (answer.status == 0) return kNoAnswer;
    // bodyLimit is 0 here, so `cut` would only say that a successful answer had a body; it is
    // deliberately not looked at.
    if (IsOk(answer.status)) return whole ? kDone : kNoAnswer;
    // The text ends at its first zero byte; if nothing stands before that, the plain "204" is
    // returned.
    std::string text(answer.body.data(), strnlen(answer.body.data(), answer.body.size()));
    return text.empty() ? kRefused : text;
}

bool CSystemBackup::UploadImage(const std::string& server, int32_t port, const std::string& user,
                                const std::string& password, const std::string& localFile,
                                const std::string& pageFile) {
    // One upload at a time; a call meanwhile changes nothing of it.
    if (uploading.exchange(true)) return false;
    // The strings are captured by value because the thread can outlive the caller's references.
    if (!uploadThreads.Start([=, this] { RunUpload(server, port, user, password, localFile, pageFile); })) {
        // No RunUpload will run to clear the flag, and leaving it set would block every later
        // upload.
        uploading = false;
        return false;
    }
    return true;
}

void CSystemBackup::RunUpload(const std::string& server, int32_t port, const std::string& user,
                              const std::string& password, const std::string& localFile,
                              const std::string& pageFile) {
    // Read on the upload's thread, so UploadImage has already returned true; a failure shows only
    // in the debug output, with no event.
    std::optional<std::string> image = ReadRegularFile(localFile, settings.fileLimit);
    if (!image) {
        platform::DebugOutput("UploadImage: %s cannot be read (or is larger than %zu bytes)\n", localFile.c_str(),
                              settings.fileLimit);
        uploading = false;
        return;
    }
    std::string body = "--myboundary\r\nContent-Disposition: form-data; name=\"IMAGE_NAME\"\r\n\r\n\"\r\n";
    body += "--myboundary\r\nContent-Disposition: form-data; name=\"IMAGE_FILE\"; filename=\"";
    body += UploadFileNameField(pageFile);
    body += "\"\r\nContent-Type: image/pjpeg\r\n\r\n";
    body += *image;
    body += "\r\n--myboundary--\r\n";

    BackupHttpRequest request;
    request.host = server;
    request.port = port;
    request.user = user;
    request.password = password;
    request.verb = "POST";
    request.path = "/Media/Map/uploadimage";
    request.headers = {"Accept: */*", "Content-Type: multipart/form-data; boundary=myboundary",
                       "Accept-Encoding: gzip, deflate", "Connection: Keep-Alive", "Cache-Control: no-cache"};
    // A view of the local `body`, which lives until the exchange below has returned.
    request.body = body;
    request.connectTimeoutSeconds = settings.uploadTimeoutSeconds;
    request.receiveTimeoutSeconds = settings.uploadTimeoutSeconds;
    request.keepGoing = &keepGoing;  // only the status is used: no answer body is read
    BackupHttpAnswer answer;
    // The result is not needed: the page gets the status alone, and "0" when no answer's head
    // came.
    BackupExchange(request, answer);
    if (!keepGoing.load()) {
        uploading = false;
        return;  // the control is closing
    }
    // Over before the page hears of it, so its handler may start the next.
    uploading = false;
    if (!path.Closing()) path.Send(Note::UploadImage, std::to_string(answer.status), 0);
}

void CSystemBackup::SendImage(const std::string& localFile) {
    std::optional<std::string> image = ReadRegularFile(localFile, settings.fileLimit);
    // An unreadable file still sends its event, with empty text, so the page is not left waiting.
    const std::string text = image ? base::Base64Encode(*image) : std::string();
    if (!path.Closing()) path.Send(Note::SendImage, text, 0);
}

}  // namespace korvane
