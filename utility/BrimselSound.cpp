// The control's members for local sound, talk-back and the joystick: each
// row converts and calls its feature, made on the first call.
#include "utility/Brimsel.h"

namespace korvane {

using namespace platform::com;

sound::CLocalSound& CBrimsel::Sound() {
    if (!localSound) localSound = std::make_unique<sound::CLocalSound>(EventPath());
    return *localSound;
}
// Adding, starting and stopping must all reach one object, which is why each member goes through
// here.
talk::CTalkBack& CBrimsel::Talk() {
    if (!talkBack) talkBack = std::make_unique<talk::CTalkBack>(EventPath());
    return *talkBack;
}
joystick::CJoystick& CBrimsel::Joystick() {
    if (!joystickPtz) joystickPtz = std::make_unique<joystick::CJoystick>(EventPath());
    return *joystickPtz;
}

// Local sound.
CBrimsel::Done CBrimsel::PlaySystemSound(std::string frequency, std::string duration, std::string interval) {
    // The values are texts here, unlike the integers of PlayAudioFile, and go on unparsed.
    Sound().PlaySystemSound(frequency, duration, interval);
    return {};
}
CBrimsel::Done CBrimsel::PlayLocalSound(std::string filePath, std::string frequency) {
    Sound().PlayLocalSound(filePath, frequency);
    return {};
}
CBrimsel::Done CBrimsel::PlayAudioFile(std::string filePath, int32_t frequency, int32_t duration, int32_t interval) {
    // S_FALSE is a success code in COM, so a caller has to compare the result itself to notice
    // that the file was not played.
    return {Sound().PlayAudioFile(filePath, frequency, duration, interval) ? S_OK : S_FALSE, {}};
}

// Talk-back.
CBrimsel::Done CBrimsel::AddAudioTransferSource(int32_t sourceId, std::string server, int32_t port,
                                                std::string account, std::string password, std::string uri,
                                                int32_t connectTimeout) {
    // The braces fill the source's fields by position, so their order must follow that type's
    // declaration. The sourceId given here is what StopAudioTransfer later takes.
    Talk().AddSource({sourceId, std::move(server), port, std::move(account), std::move(password), std::move(uri),
                      connectTimeout});
    return {};
}
CBrimsel::Done CBrimsel::StartAudioTransfer() {
    Talk().Start();
    return {};
}
CBrimsel::Done CBrimsel::StopAudioTransfer(int32_t sourceId) {
    Talk().Stop(sourceId);
    return {};
}
CBrimsel::Done CBrimsel::StopAllAudioTransfer() {
    Talk().StopAll();
    return {};
}
// Asking before a source was added makes the feature and reads its status.
CBrimsel::Text CBrimsel::GetAudioTokenStatus() { return {S_OK, Talk().TokenStatus()}; }

// Joystick.
CBrimsel::Done CBrimsel::InitJoystick() { return {Joystick().Start() ? S_OK : S_FALSE, {}}; }
// Stops the joystick but keeps the object, so a later InitJoystick starts the same one again.
CBrimsel::Done CBrimsel::ExInitJoystick() {
    Joystick().Stop();
    return {};
}

}  // namespace korvane
