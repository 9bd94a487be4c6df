// The file and folder choosers a control shows a page's user: an interface,
// so a desktop host gives GTK's choosers (FileChooserGtk.h) and tests give a
// scripted one that answers as told and records what it was asked.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct FileFilter {
    std::string name;                   // "XML files (*.xml)"
    std::vector<std::string> patterns;  // "*.xml"
};

struct FileChoiceRequest {
    bool open = true;              // false: a save chooser, which asks before overwriting
    std::vector<FileFilter> filters;  // the first is selected
    std::string fileName;          // proposed name or path, may be empty
    std::string initialFolder;     // may be empty
    std::string title;             // may be empty
};

class IFileChooser {
public:
    virtual ~IFileChooser() = default;
    // The chosen path, or nullopt when the user cancelled.
    virtual std::optional<std::string> ChooseFile(const FileChoiceRequest& request) = 0;
    // The chosen folder, or nullopt when the user cancelled.
    virtual std::optional<std::string> ChooseFolder(const std::string& title, const std::string& initialFolder) = 0;
};

// Answers from a list given beforehand (nullopt: the user cancels; an empty
// list cancels too) and keeps every request it was asked.
class CScriptedFileChooser : public IFileChooser {
public:
    void Answer(std::optional<std::string> choice) {
        std::lock_guard<std::mutex> guard(stateLock);
        answers.push_back(std::move(choice));
    }
    std::optional<std::string> ChooseFile(const FileChoiceRequest& request) override {
        std::lock_guard<std::mutex> guard(stateLock);
        fileRequests.push_back(request);
        return Next();
    }
    std::optional<std::string> ChooseFolder(const std::string& title, const std::string& initialFolder) override {
        std::lock_guard<std::mutex> guard(stateLock);
        folderRequests.emplace_back(title, initialFolder);
        return Next();
    }
    std::vector<FileChoiceRequest> FileRequests() const {
        std::lock_guard<std::mutex> guard(stateLock);
        return fileRequests;
    }
    std::vector<std::pair<std::string, std::string>> FolderRequests() const {
        std::lock_guard<std::mutex> guard(stateLock);
        return folderRequests;
    }

private:
    std::optional<std::string> Next() {
        if (answers.empty()) return std::nullopt;
        std::optional<std::string> choice = std::move(answers.front());
        answers.pop_front();
        return choice;
    }
    mutable std::mutex stateLock;  // answers and the recorded requests
    std::deque<std::optional<std::string>> answers;
    std::vector<FileChoiceRequest> fileRequests;
    std::vector<std::pair<std::string, std::string>> folderRequests;
};

}  // namespace platform
