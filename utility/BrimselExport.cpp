// The video export members of the control: each turns its arguments into one
// request of the export and returns at once; outcomes arrive as
// OnEventConvertStatus.
#include "utility/Brimsel.h"

namespace korvane {

namespace {

// Gathers the ten arguments the ConvertVideo members share into one request. The texts come by
// value, so callers move theirs in and nothing is copied on the way. Fisheye, circle and watermark
// fields are not touched here: they keep what a fresh ConvertRequest holds until the caller sets
// them.
ConvertRequest Request(std::string url, std::string user, std::string password, std::string folder,
                       std::string file, int16_t convertType, int32_t isOsd, std::string osdText,
                       std::string osdDateTime, int32_t isBlank) {
    ConvertRequest r;
    r.url = std::move(url);
    r.user = std::move(user);
    r.password = std::move(password);
    r.folder = std::move(folder);
    r.fileName = std::move(file);
    r.convertType = convertType;
    r.isOsd = isOsd;
    r.osdText = std::move(osdText);
    r.osdDateTime = std::move(osdDateTime);
    r.isBlank = isBlank;
    return r;
}

}  // namespace

// One job serves all the ConvertVideo members, so that StopConvert reaches the same object that
// took the request. The reference holds as long as exportJob keeps that object.
CExportJob& CBrimsel::Export() {
    if (!exportJob) exportJob = std::make_unique<CExportJob>(EventPath());
    return *exportJob;
}

CBrimsel::Done CBrimsel::ConvertVideo(std::string url, std::string user, std::string password, std::string dstFolder,
                                      int16_t convertType, int32_t isOsd, std::string osdText, std::string osdDateTime,
                                      int32_t isBlank) {
    // The empty braces stand in the place of the file name, which this form does not take, so
    // r.fileName goes out empty. daylightSaving is the control's own setting and travels beside
    // the request, not in it.
    Export().ConvertVideo(Request(std::move(url), std::move(user), std::move(password), std::move(dstFolder), {},
                                  convertType, isOsd, std::move(osdText), std::move(osdDateTime), isBlank),
                          daylightSaving);
    return {};
}

CBrimsel::Done CBrimsel::ConvertVideo2(std::string url, std::string user, std::string password, std::string dstFolder,
                                       std::string dstFile, int16_t convertType, int32_t isOsd, std::string osdText,
                                       std::string osdDateTime, int32_t isBlank) {
    // Differs from ConvertVideo in passing dstFile, which Request puts in r.fileName next to the
    // folder; the two are not joined here.
    Export().ConvertVideo2(Request(std::move(url), std::move(user), std::move(password), std::move(dstFolder),
                                   std::move(dstFile), convertType, isOsd, std::move(osdText), std::move(osdDateTime),
                                   isBlank),
                           daylightSaving);
    return {};
}

CBrimsel::Done CBrimsel::ConvertVideo3(std::string url, std::string user, std::string password, std::string dstFolder,
                                       std::string dstFile, int16_t convertType, int32_t isOsd, std::string osdText,
                                       std::string osdDateTime, int32_t isBlank, int32_t convertFisheye,
                                       std::string fisheyeSetting) {
    // The request gets a name here because two fields beyond the shared ten are still to be set.
    // The strings moved from are not read again.
    ConvertRequest r = Request(std::move(url), std::move(user), std::move(password), std::move(dstFolder),
                               std::move(dstFile), convertType, isOsd, std::move(osdText), std::move(osdDateTime),
                               isBlank);
    r.convertFisheye = convertFisheye;
    // This form fills fisheyeSetting, while ConvertVideo4 takes its text in the same position and
    // fills fisheyeXml. The two are separate fields, so a text put in the other one would reach
    // the export under the wrong name.
    r.fisheyeSetting = std::move(fisheyeSetting);
    Export().ConvertVideo3(std::move(r), daylightSaving);
    return {};
}

CBrimsel::Done CBrimsel::ConvertVideo4(std::string url, std::string user, std::string password, std::string dstFolder,
                                       std::string dstFile, int16_t convertType, int32_t isOsd, std::string osdText,
                                       std::string osdDateTime, int32_t isBlank, int32_t convertFisheye,
                                       std::string fisheyeXml) {
    ConvertRequest r = Request(std::move(url), std::move(user), std::move(password), std::move(dstFolder),
                               std::move(dstFile), convertType, isOsd, std::move(osdText), std::move(osdDateTime),
                               isBlank);
    r.convertFisheye = convertFisheye;
    // Only the XML field is set; fisheyeSetting stays as Request left it.
    r.fisheyeXml = std::move(fisheyeXml);
    Export().ConvertVideo4(std::move(r), daylightSaving);
    return {};
}

CBrimsel::Done CBrimsel::ConvertVideo5(std::string url, std::string user, std::string password, std::string dstFolder,
                                       std::string dstFile, int16_t convertType, int32_t isOsd, std::string osdText,
                                       std::string osdDateTime, int32_t isBlank, int32_t convertFisheye,
                                       std::string fisheyeXml, int32_t useFisheyeCircle, int32_t centerX,
                                       int32_t centerY, int32_t radius, int32_t imageWidth, int32_t imageHeight) {
    ConvertRequest r = Request(std::move(url), std::move(user), std::move(password), std::move(dstFolder),
                               std::move(dstFile), convertType, isOsd, std::move(osdText), std::move(osdDateTime),
                               isBlank);
    r.convertFisheye = convertFisheye;
    r.fisheyeXml = std::move(fisheyeXml);
    r.useFisheyeCircle = useFisheyeCircle;
    // The order is centre x, centre y, radius, image width, image height. All five arguments are
    // int32_t, so the compiler would not notice two of them swapped. A circle of radius 500 around
    // (960, 540) in a 1920 by 1080 image goes in as {960, 540, 500, 1920, 1080}. The values are
    // passed on unchecked, and also when useFisheyeCircle is 0.
    r.circle = {centerX, centerY, radius, imageWidth, imageHeight};
    Export().ConvertVideo5(std::move(r), daylightSaving);
    return {};
}

CBrimsel::Done CBrimsel::ConvertVideo6(std::string url, std::string user, std::string password, std::string dstFolder,
                                       std::string dstFile, int16_t convertType, int32_t isOsd, std::string osdText,
                                       std::string osdDateTime, int32_t isBlank, std::string fisheyeXml,
                                       int32_t enableWatermarking) {
    ConvertRequest r = Request(std::move(url), std::move(user), std::move(password), std::move(dstFolder),
                               std::move(dstFile), convertType, isOsd, std::move(osdText), std::move(osdDateTime),
                               isBlank);
    // This form has no convertFisheye argument: the XML is handed over while r.convertFisheye
    // keeps its initial value. The circle fields stay untouched as well.
    r.fisheyeXml = std::move(fisheyeXml);
    r.enableWatermarking = enableWatermarking;
    Export().ConvertVideo6(std::move(r), daylightSaving);
    return {};
}

CBrimsel::Done CBrimsel::StopConvert() {
    // Tests the pointer instead of calling Export(), which would make a job only to stop it. With
    // no job yet the call still answers as usual. The job object is kept, so the next conversion
    // uses it again.
    if (exportJob) exportJob->StopConvert();
    return {};
}

}  // namespace korvane
