// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

// libjpeg's error handling, one for decoding and encoding. libjpeg reports
// fatal errors through error_exit, which must not return: ours jumps back to
// the caller's setjmp on `jump`, with libjpeg's message in `text`, instead of
// letting it call exit(). Warnings (corrupt or cut data) are not fatal:
// libjpeg fills what is missing and the picture is shown, as the platform's
// decoder does. Nothing goes to stderr; they are counted, and the first is
// kept, for the file's checks.
struct JpegErrorManager {
    jpeg_error_mgr pub{}; // first: libjpeg hands our handlers a pointer to it
    std::jmp_buf jump{};
    char text[JMSG_LENGTH_MAX] = {};
    int warnings = 0;                   // of the picture being decoded
    char warning[JMSG_LENGTH_MAX] = {}; // the first of them

    // libjpeg's defaults with our two handlers; the result goes into cinfo.err.
    jpeg_error_mgr* install();
};
