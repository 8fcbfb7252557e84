#include "storage/key_file.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "storage/open_without_blocking.h"

namespace orvel {

namespace {

KeyBytes Slice(const std::vector<uint8_t>& data, std::size_t offset) {
  KeyBytes key;
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), key.size(), key.begin());
  return key;
}

// Key material does not outlive its holder in memory.
void Wipe(std::vector<uint8_t>& data) { std::fill(data.begin(), data.end(), 0); }

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

}  // namespace

OTP::OTP(std::vector<uint8_t> data) : data_(std::move(data)) {
  if (data_.size() != kSize) throw std::runtime_error("Unexpected key file size");
}
OTP::~OTP() { Wipe(data_); }
std::unique_ptr<OTP> OTP::Load(const std::string& path) { return LoadKeyFile<OTP>(path, kSize); }
KeyBytes OTP::GetMlcKey() const { return Slice(data_, 0x180); }
KeyBytes OTP::GetSeepromKey() const { return Slice(data_, 0x130); }

SEEPROM::SEEPROM(std::vector<uint8_t> data) : data_(std::move(data)) {
  if (data_.size() != kSize) throw std::runtime_error("Unexpected key file size");
}
SEEPROM::~SEEPROM() { Wipe(data_); }
std::unique_ptr<SEEPROM> SEEPROM::Load(const std::string& path) { return LoadKeyFile<SEEPROM>(path, kSize); }
KeyBytes SEEPROM::GetUsbKeySeed() const { return Slice(data_, 0xB0); }

KeyBytes SEEPROM::GetUsbKey(const OTP& otp) const {
  KeyBytes key = GetUsbKeySeed();
  const KeyBytes seeprom_key = otp.GetSeepromKey();
  CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption ecb(seeprom_key.data(), seeprom_key.size());
  ecb.ProcessData(key.data(), key.data(), key.size());
  return key;
}

template <typename T>
std::unique_ptr<T> LoadKeyFile(const std::string& path, std::size_t size) {
  // A FIFO that nobody writes opens at once, and is read to its end at once.
  const int fd = OpenWithoutBlocking(path.c_str(), O_RDONLY);
  if (fd < 0) throw KeyFileException<T>("Failed to key file " + path);
  const FileCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw KeyFileException<T>("Failed to key file " + path);
  // A pipe, such as bash's <(...), is read as a file is.
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
    throw KeyFileException<T>(path + " is neither a regular file nor a pipe");
  std::vector<uint8_t> data(size, 0);
  std::size_t read = 0;
  while (read < size) {
    const ssize_t got = ::read(fd, data.data() + read, size - read);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Wipe(data);
      throw KeyFileException<T>("Failed to key file " + path);
    }
    if (got == 0) break;
    read += static_cast<std::size_t>(got);
  }
  if (read < size) {
    Wipe(data);
    throw KeyFileException<T>("key flle too small (expected: " + std::to_string(size) +
                              ", actual: " + std::to_string(read) + ")");
  }
  return std::make_unique<T>(std::move(data));
}

template std::unique_ptr<OTP> LoadKeyFile<OTP>(const std::string&, std::size_t);
template std::unique_ptr<SEEPROM> LoadKeyFile<SEEPROM>(const std::string&, std::size_t);

std::optional<std::vector<uint8_t>> LoadKey(const std::string& type, const std::optional<std::string>& otp_path,
                                            const std::optional<std::string>& seeprom_path) {
  if (type == "mlc") {
    if (!otp_path) throw std::runtime_error("missing otp");
    const KeyBytes key = OTP::Load(*otp_path)->GetMlcKey();
    return std::vector<uint8_t>(key.begin(), key.end());
  }
  if (type == "usb") {
    if (!otp_path) throw std::runtime_error("missing otp");
    if (!seeprom_path) throw std::runtime_error("missing seeprom");
    auto otp = OTP::Load(*otp_path);
    auto seeprom = SEEPROM::Load(*seeprom_path);
    const KeyBytes key = seeprom->GetUsbKey(*otp);
    return std::vector<uint8_t>(key.begin(), key.end());
  }
  if (type == "plain") return std::nullopt;
  throw std::runtime_error("unexpected type");
}

}  // namespace orvel
