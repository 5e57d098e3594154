/*
 * Gives RecordingWriter and PictureRecorder bodies that write nothing: constructing a writer sets
 * its error text, the section and frame calls ignore what they are given, finish answers false,
 * and ChangedRectangles returns an empty list whatever the pictures.
 */
#include "container/Writer.h"

// Placeholder bodies so that the core links; the real writer follows.
RecordingWriter::RecordingWriter(const std::string&, const std::vector<uint8_t>&) { error_ = "not built yet"; }
RecordingWriter::~RecordingWriter() = default;
void RecordingWriter::beginSection(const SectionSpec&) {}
void RecordingWriter::addFrame(const WriterFrame&, bool) {}
void RecordingWriter::endSection() {}
bool RecordingWriter::finish(bool) { return false; }
void RecordingWriter::put(const void*, std::size_t) {}
void RecordingWriter::putInt32(int32_t) {}
PictureRecorder::PictureRecorder(RecordingWriter& w, int32_t m, int s) : writer_(w), pictureMode_(m), indexSpacing_(s) {}
void PictureRecorder::addFrame(const QImage&, std::optional<QPoint>, const std::vector<uint8_t>&) {}
std::vector<QRect> ChangedRectangles(const QImage&, const QImage&) { return {}; }
