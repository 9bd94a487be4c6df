// The file sender of an HTTP connection: the file an answer names is opened
// beneath the root and sent in chunks behind its answer, one chunk queued at a
// time, so that a large file never sits in memory.
#include "server/Session/HTTPUserClient.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/net/Socket.h"

namespace wall {

using platform::CScopeLockEx;
using platform::iocp::IoRecord;

bool CHTTPUserClient::SetSendFile(const char* path) {
    CScopeLockEx guard(clientLock);
    if (!path || sendFileSet) return false;
    if (std::strlen(path) > kMaxSendFilePath) return false;
    sendFilePath.assign(path);
    sendFileSet = true;
    return true;
}

void CHTTPUserClient::SetDescriptorBudget(std::shared_ptr<CDescriptorBudget> budget) {
    CScopeLockEx guard(clientLock);
    sendFile.SetBudget(std::move(budget));
}

CStaticFile::Kind CHTTPUserClient::ProbeSendFile(int rootFd, const char* root, const char* relative,
                                                 const char* path, COpenFileCache* cache) {
    CScopeLockEx guard(clientLock);
    if (sendFileSet || (flags & kFlagSendingFile) || filePartQueued) return CStaticFile::Kind::Missing;
    return sendFile.OpenInside(rootFd, root, relative, path, cache);
}

void CHTTPUserClient::DropProbedFile() {
    CScopeLockEx guard(clientLock);
    if (!sendFileSet && !(flags & kFlagSendingFile) && !filePartQueued) sendFile.Close();
}

bool CHTTPUserClient::OpenSendFile(uint64_t* size, bool* noDescriptor) {
    CScopeLockEx guard(clientLock);
    if (noDescriptor) *noDescriptor = false;
    if (!sendFileSet) return false;
    // A file opened by ProbeSendFile is used as it is.
    if (!sendFile.IsOpen()) {
        const CStaticFile::Kind kind = sendFile.Open(sendFilePath.c_str());
        if (kind != CStaticFile::Kind::File) {
            if (noDescriptor) *noDescriptor = kind == CStaticFile::Kind::NoDescriptor;
            return false;
        }
    }
    flags |= kFlagSendingFile;
    sendFileSize = sendFile.Size();
    sendFilePosition = 0;
    // Only a file that leaves in parts asks (two calls to the system).
    filePartBytes = sendFileSize > kChunkBytes ? static_cast<uint32_t>(std::clamp<size_t>(
                                                     platform::SendRoom(socket), kFilePartBytes, kMaxFilePartBytes))
                                               : kFilePartBytes;
    if (size) *size = sendFileSize;
    return true;
}

void CHTTPUserClient::CloseSendFile() {
    CScopeLockEx guard(clientLock);
    // The transport may still be reading a part from the descriptor: it
    // stays open until the part is done, or until the client goes.
    if (!filePartQueued) sendFile.Close();
    sendFileSet = false;
    sendFilePath.clear();
    sendFileSize = sendFilePosition = 0;
}

void CHTTPUserClient::SendNextChunk() {
    CScopeLockEx guard(clientLock);
    if (!(flags & kFlagSendingFile)) return;
    if (sendFilePosition >= sendFileSize) {
        ResetRequest();
        FinishAnswerLocked();
        return;
    }
    if (socket < 0 || failed) return;
    if (filePartQueued) return;  // its completion brings us back
    if (!fileSendRefused && sendFileSize > kChunkBytes) {
        const uint64_t left = sendFileSize - sendFilePosition;
        if (QueueFilePartLocked(static_cast<uint32_t>(left < filePartBytes ? left : filePartBytes))) {
            KickLocked();
            return;
        }
    }
    if (!StageUsableLocked()) return;  // the completion of what is queued brings us back
    if (!stage) stage.reset(new (std::nothrow) uint8_t[kStageBytes]);
    if (!stage) {
        failed = true;
        RequestClose();
        return;
    }
    uint32_t base = stageQueued ? stageUsed : 0;
    uint64_t want = sendFileSize - sendFilePosition;
    uint32_t room = kStageBytes - base;
    if (room == 0) {
        KickLocked();  // the stage leaves first; its completion brings us back
        return;
    }
    if (want > kChunkBytes) want = kChunkBytes;
    if (want > room) want = room;
    long got = sendFile.ReadAt(stage.get() + base, static_cast<size_t>(want), sendFilePosition);
    if (got > 0) {
        // The bytes were read straight into the stage; make them its tail.
        if (!stageQueued && !QueueStageLocked()) return;
        stageUsed += static_cast<uint32_t>(got);
        sendFilePosition += static_cast<uint64_t>(got);
    }
    if (got <= 0 || static_cast<uint64_t>(got) < want) {
        // The file shrank or failed under us: what the answer promised cannot
        // be sent, so the connection ends after the bytes we have.
        closeAfterAnswer = true;
        ResetRequest();
        if (ringCount == 0) FinishAnswerLocked();
        else KickLocked();
        return;
    }
    if (sendFilePosition >= sendFileSize) ResetRequest();
    KickLocked();
}

}  // namespace wall
