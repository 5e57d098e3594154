#include "platform/WaveDevice.h"

std::unique_ptr<WaveDevice> WaveDevice::open(const std::string&, QString* error)
{
    if (error)
        *error = QStringLiteral("not built yet");
    return nullptr;
}
