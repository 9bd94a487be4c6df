// The inbound pipe service (see NamePipeService.h).
#include "server/Service/NamePipeService.h"

#include <pugixml.hpp>

#include "base/Text.h"
#include "base/Xml.h"
#include "server/DataSource/DataSourceManager.h"
#include "server/Service/WallRoutes.h"
#include "server/Utility/FileDbgLog.h"

namespace wall {

// Receives messages from a named pipe and, for a valid UPDATE, stores the screen description it
// carries and then announces the change. The pipe server calls the static OnPipeMessage with the
// pointer passed at opening, which leads to HandleMessage. Each check there returns early, so
// nothing is announced unless the store succeeded. The data sources and media sources are held by
// reference and must outlive the service.
CNamePipeService::CNamePipeService(const SystemConfig&, CDataSourceManager& dataSources, CMediaSourceBin& sources,
                                   AnnounceFn announce)
    : dataSources(dataSources), sources(sources), announce(std::move(announce)) {
    if (!this->announce) this->announce = [this] { wall::SendScreenStatus(this->dataSources, this->sources); };
}

// Stops the pipe while the members its callback uses still exist.
CNamePipeService::~CNamePipeService() { Close(); }

int CNamePipeService::Open(std::string_view name) {
    const auto fileName = platform::PipeNameOf(name);
    if (!fileName) {
        // The precision bounds the print, as a string_view need not end in a null.
        WALL_TRACE("not a pipe name: %.*s", static_cast<int>(name.size()), name.data());
        return 0;
    }
    pipeName = std::string(name);
    if (!pipe.Open(*fileName, OnPipeMessage, this)) {
        WALL_TRACE("cannot serve %s", pipeName.c_str());
        return 0;
    }
    return 1;
}

void CNamePipeService::Close() { pipe.Close(); }

void CNamePipeService::OnPipeMessage(void* user, uint8_t* bytes, uint32_t length) {
    static_cast<CNamePipeService*>(user)->HandleMessage(reinterpret_cast<char*>(bytes), length);
}

void CNamePipeService::HandleMessage(char* text, uint32_t length) {
    // Writes one byte past the message, so the buffer must hold length + 1 bytes.
    text[length] = '\0';
    const std::string_view message(text, length);
    const size_t comma = message.find(',');
    if (comma == std::string_view::npos || comma > kMaxVerb) return;
    // For "update,<ScreenInfo/>" the comma is at 6: the verb is the first six characters, in any
    // case, and the document starts at 7.
    if (!base::EqualsNoCase(message.substr(0, comma), "UPDATE")) return;

    pugi::xml_document document;
    std::string error;
    const bool parsed = base::LoadXmlText(message.substr(comma + 1), document, &error);
    // A text that is not a screen description would otherwise mark every
    // screen absent: it is refused and changes nothing.
    if (!parsed || !document.child("ScreenInfo")) {
        WALL_TRACE("UPDATE without a ScreenInfo document ignored (%s)", parsed ? "other root" : error.c_str());
        return;
    }
    if (!dataSources.Screens().UpdateScreenInfo(document)) {
        WALL_TRACE("screen description not saved");
        return;
    }
    if (announce) announce();
}

}  // namespace wall
