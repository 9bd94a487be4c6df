// Files between the operator's PC, a recording or management server and the
// page:
//  - SystemBackup: the server's configuration (a GET of the page's address)
//    saved in a local file, stamped with the product type and version as
//    attributes of its <SystemBackup> element, after a UTF-8 byte-order mark.
//  - SystemRestore: a saved backup checked (a backup document, of the given
//    product) and posted back to the server.
//  - UploadImage: an image file posted to the server's map images in the
//    background, the server's status coming back with OnEventUploadImage.
//  - SendImage: an image file handed to the page as Base64 text with
//    OnEventSendImage.
// Results of backup and restore, as decimal texts: "0" done; "200" the local
// file cannot be written (backup) or read (restore); "201" the file is no
// backup of that product; "204" the server refused (a refused restore gives
// the server's own answer text instead when it sent one); "205" the server
// could not be reached, did not answer in time or broke off its answer.
// The account and password of the call are used; credentials written in the
// URL are not. Files are read with a bound, and only regular files are (a
// FIFO is never waited on); a backup that fails leaves the file as it was.
// Every exchange ends within its time-outs whatever the server does, and
// reads no more of an answer than the member uses. A request goes out three
// times at most (without credentials, with them, once more for a stale
// nonce); a server that challenges it still has refused it: an upload
// reports that status (401), a restore or backup "204".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "utility/core/EventPath.h"
#include "utility/devices/TaskThreads.h"

namespace korvane {

struct BackupSettings {
    int backupTimeoutSeconds = 60;          // connect and receive
    int restoreConnectTimeoutSeconds = 60;
    int restoreReceiveTimeoutSeconds = 180;
    int uploadTimeoutSeconds = 5;           // connect and receive
    size_t fileLimit = 64u << 20;           // backups, restored files and images
};

class CSystemBackup {
public:
    // A refused restore's answer text is cut to this many bytes.
    static constexpr size_t kRestoreAnswerBytes = 255;

    explicit CSystemBackup(IEventPath& path, BackupSettings settings = {});
    // Ends a running upload and waits for it, serving the window's messages
    // meanwhile.
    ~CSystemBackup();
    CSystemBackup(const CSystemBackup&) = delete;
    CSystemBackup& operator=(const CSystemBackup&) = delete;

    // nullopt when the URL does not split (the page's output stays unset).
    std::optional<std::string> SystemBackup(const std::string& url, const std::string& user,
                                            const std::string& password, const std::string& product,
                                            const std::string& version, const std::string& localFile);
    std::optional<std::string> SystemRestore(const std::string& url, const std::string& user,
                                             const std::string& password, const std::string& product,
                                             const std::string& localFile);
    // Starts the upload of `localFile`, named `pageFile` (the page's text) in
    // the request; false, and nothing started, while one runs.
    bool UploadImage(const std::string& server, int32_t port, const std::string& user, const std::string& password,
                     const std::string& localFile, const std::string& pageFile);
    // Fires OnEventSendImage before it returns: the file as Base64, empty
    // when it cannot be read.
    void SendImage(const std::string& localFile);

private:
    void RunUpload(const std::string& server, int32_t port, const std::string& user, const std::string& password,
                   const std::string& localFile, const std::string& pageFile);

    IEventPath& path;
    const BackupSettings settings;
    std::atomic<bool> keepGoing{true};  // cleared when the control closes
    std::atomic<bool> uploading{false};
    // An upload's thread may still be returning from its event when the
    // page starts the next one.
    CTaskThreads uploadThreads;
};

// The filename field of an upload: the page's path with ! " # $ % & ' ;
// escaped, then every byte that is neither a letter, a digit nor ASCII
// punctuation (blanks, bytes from 0x80 up) as %XX.
std::string UploadFileNameField(const std::string& pagePath);

}  // namespace korvane
