#pragma once
// While one of these lives, the calling thread gets no system dialog for a drive without media or
// a failed drive (Windows: the thread error mode); elsewhere it does nothing.
namespace quorvel::studio::backup {

class QuietDriveErrors {
 public:
  QuietDriveErrors();
  QuietDriveErrors(const QuietDriveErrors&) = delete;
  QuietDriveErrors& operator=(const QuietDriveErrors&) = delete;
  ~QuietDriveErrors();

 private:
  unsigned long old_ = 0;
};

}  // namespace quorvel::studio::backup
