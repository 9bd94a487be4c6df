// The fisheye settings document and the compact settings text from any
// bytes: no crash, no read past the text, and the view state never leaves
// its four views; the texts it writes back hold numbers only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "viewer/interaction/FisheyeImpl.h"
#include "viewer/interaction/FisheyeSettingsApply.h"

namespace {

class Player : public viewer::FisheyeConnection {
public:
    bool HasPlayer() override { return true; }
    void SetFisheyePTZMoveTo(int v, int, int, int) override { Check(v); }
    void GetFisheyePTZMoveTo(int v, int& p, int& t, int& z) override { Check(v), p = t = z = 0; }
    void SetFisheyeImageWithPercent(int v, float, float, int) override { Check(v); }
    void GetFisheyeImageWithPercent(int v, float& x, float& y, int& z) override { Check(v), x = y = 0, z = 0; }
    void SetFisheyeRotationAngle(int v, float, float) override { Check(v); }
    void GetFisheyeRotationAngle(int v, float& x, float& y) override { Check(v), x = y = 1; }
    void UseFisheyePanTilt(int) override {}
    void MoveViewByDirection(int v, int, int, int) override { Check(v); }
    void ZoomView(int v, int, int) override { Check(v); }
    void ShowLastFrame() override {}
    static void Check(int view) {
        if (view < 0 || view > 3) std::abort();
    }
};

class Properties : public viewer::FisheyeProperties {
public:
    explicit Properties(viewer::CFisheyeImpl& v) : views(v) {}
    void PutFisheyeModule(int m) override { views.SetModule(m); }
    void PutFisheyeMode(int m) override { views.SetModeDefaults(m); }
    viewer::CFisheyeImpl& views;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Player player;
    viewer::CFisheyeImpl views(player);
    Properties props(views);
    viewer::SetFisheyeXML(text, views, player, props);
    views.SetSettingsText(text, [&](int m) { views.SetModeDefaults(m); }, [&](int m) { views.SetModule(m); });
    // The texts written back hold numbers only.
    for (const std::string& written : {views.SettingsText(true), views.SettingsText(false)})
        if (written.find("inf") != std::string::npos || written.find("nan") != std::string::npos) std::abort();
    return 0;
}
