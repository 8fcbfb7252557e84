// Writes the sample volume of the tools' tests, with its key files, into a folder: the demo's
// image. Usage: orvel-make-sample <folder> [usb|mlc|plain]
#include <cstdio>
#include <string>

#include "support/sample_volume.h"

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fputs("usage: orvel-make-sample <folder> [usb|mlc|plain]\n", stderr);
    return 1;
  }
  const std::string type = argc > 2 ? argv[2] : "usb";
  auto image_type = type == "mlc" ? testimage::ImageType::kMlc
                    : type == "plain" ? testimage::ImageType::kPlain
                                      : testimage::ImageType::kUsb;
  try {
    auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(image_type), argv[1], "sample.img");
    std::printf("%s\n%s\n%s\n", volume.image.path.c_str(), volume.image.keys.otp.c_str(),
                volume.image.keys.seeprom.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
  return 0;
}
