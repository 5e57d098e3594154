// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/JpegErrors.h"

namespace {

// Routes libjpeg's messages into the JpegErrorManager that cinfo->err points to: warnings are
// counted, fatal errors jump out to the caller's setjmp.
extern "C" void jpegNoteMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return; // trace messages
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    if (err->warnings++ == 0)
        (*cinfo->err->format_message)(cinfo, err->warning);
}

extern "C" void jpegErrorExit(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->text);
    std::longjmp(err->jump, 1);
}

} // namespace

jpeg_error_mgr* JpegErrorManager::install()
{
    // Must come first: it fills in every handler, and would overwrite the two set below.
    jpeg_std_error(&pub);
    pub.error_exit = jpegErrorExit;
    pub.emit_message = jpegNoteMessage;
    return &pub;
}
