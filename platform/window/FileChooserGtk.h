// GTK's file and folder choosers behind platform::IFileChooser, for desktop
// hosts (library dorivan_platform_gtk). The choosers are modal and run on
// the GTK thread; a call from another thread hands its work to the GTK main
// loop and waits for the user's answer. In a process that has opened no
// display (GTK not initialised) every chooser answers as cancelled.
#pragma once

#include "platform/window/FileChooser.h"

namespace platform::gtk {

class CGtkFileChooser : public IFileChooser {
public:
    std::optional<std::string> ChooseFile(const FileChoiceRequest& request) override;
    std::optional<std::string> ChooseFolder(const std::string& title, const std::string& initialFolder) override;
};

}  // namespace platform::gtk
