// A removable volume laid out as on a device: an exFAT image (mkfs.exfat) on a loop device,
// mounted with exfat-fuse at /mnt/media_rw/<id>, and that mount bound at /storage/<id>.
// Only for a RunInScratchRoot body, whose /, /mnt and /storage are the scratch root's own.
#pragma once

#include <string>

namespace qen_test {

class MediaVolume {
 public:
  // `id` is the volume's name as Android forms it from the serial number ("1A2B-3C4D").
  explicit MediaVolume(const std::string& id = "1A2B-3C4D", int megabytes = 64);
  // Unmounts /storage/<id>, then the FUSE mount (which must go before the body ends).
  ~MediaVolume();
  MediaVolume(const MediaVolume&) = delete;
  MediaVolume& operator=(const MediaVolume&) = delete;

  bool ok() const { return mounted_raw_ && mounted_storage_; }
  const std::string& raw() const { return raw_; }          // /mnt/media_rw/<id>
  const std::string& storage() const { return storage_; }  // /storage/<id>

 private:
  std::string image_;
  std::string raw_;
  std::string storage_;
  bool mounted_raw_ = false;
  bool mounted_storage_ = false;
};

}  // namespace qen_test
