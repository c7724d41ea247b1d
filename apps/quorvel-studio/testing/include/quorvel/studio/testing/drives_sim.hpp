#pragma once
// The handle of the simulated system drives (Linux builds): tests map drive letters to folders
// of their own (drives_sim.cpp implements it).
#include <filesystem>

#include "quorvel/studio/backup/backup.hpp"

namespace quorvel::studio::backup {

#ifndef _WIN32
namespace sim {
// Maps a drive letter to a folder for the system drives of this build.
void map_drive(char letter, std::filesystem::path folder, DriveType type = DriveType::Fixed);
void clear_drives();
}  // namespace sim
#endif

}  // namespace quorvel::studio::backup
