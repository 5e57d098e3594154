#include "platform/TempFolder.h"

std::string PrivateTempFolder() { return {}; }
std::string SoundFilePath() { return {}; }
int OpenForWritingNoFollow(const std::string&) { return -1; }
