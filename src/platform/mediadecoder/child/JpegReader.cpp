// libjpeg's rows go straight into the app's pixel buffer: the loader decoded into a pixbuf of its
// own, copied after. A 1200 x 628 photograph took 2.24 ms this way against 2.68 ms through the
// loader and its copy, with the same pixels (the loader's defaults are libjpeg's).
#include "JpegReader.h"

// jpeglib.h wants size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
//
#include <jpeglib.h>
//
#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <deque>
#include <vector>

namespace brimvale::mediadecoder {
namespace {

// libjpeg's source: the inbox's pieces, waited for as libjpeg wants them.
struct InboxSource {
  jpeg_source_mgr source;  // first: libjpeg sees only this
  PictureInbox* inbox;
  std::vector<unsigned char> piece;              // what libjpeg reads from now
  std::deque<std::vector<unsigned char>> taken;  // kept until the header says libjpeg reads it
  bool keeping = true;
};

void sourceStart(j_decompress_ptr) {}

boolean sourceFill(j_decompress_ptr cinfo) {
  auto* source = reinterpret_cast<InboxSource*>(cinfo->src);
  if (source->keeping && !source->piece.empty()) source->taken.push_back(std::move(source->piece));
  if (!source->inbox->take(source->piece)) {
    // Its end: what was not sent is shown grey, as the loader shows a picture cut short.
    static const JOCTET end[] = {0xFF, JPEG_EOI};
    source->piece.clear();
    cinfo->src->next_input_byte = end;
    cinfo->src->bytes_in_buffer = sizeof end;
    WARNMS(cinfo, JWRN_JPEG_EOF);
    return TRUE;
  }
  cinfo->src->next_input_byte = source->piece.data();
  cinfo->src->bytes_in_buffer = source->piece.size();
  return TRUE;
}

void sourceSkip(j_decompress_ptr cinfo, long count) {
  while (count > static_cast<long>(cinfo->src->bytes_in_buffer)) {
    count -= static_cast<long>(cinfo->src->bytes_in_buffer);
    sourceFill(cinfo);
  }
  if (count > 0) {
    cinfo->src->next_input_byte += count;
    cinfo->src->bytes_in_buffer -= static_cast<std::size_t>(count);
  }
}

void sourceTerm(j_decompress_ptr) {}

struct JpegErrors {
  jpeg_error_mgr manager;  // first: libjpeg sees only this
  std::jmp_buf out;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void giveUp(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->out, 1);
}

// Warnings (a picture cut short, bytes out of place) are not printed: the picture is shown as far
// as it decodes.
void unsaid(j_common_ptr) {}

// What one reading needs and gives, made before decodeRows and kept after it.
struct Reading {
  InboxSource source;
  JpegErrors errors;
  std::uint64_t maxPixels;
  std::span<std::uint8_t> into;
  const std::function<bool(int, int)>* started;
  JpegRead* read;
};

// No object with a destructor lives in here: libjpeg's errors jump back to its start.
void decodeRows(Reading& reading) {
  JpegRead& read = *reading.read;
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&reading.errors.manager);
  reading.errors.manager.error_exit = giveUp;
  reading.errors.manager.output_message = unsaid;
  if (setjmp(reading.errors.out)) {
    read.outcome = JpegRead::Outcome::Failed;
    read.why = reading.errors.message;
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  jpeg_create_decompress(&cinfo);
  reading.source.source = {};
  reading.source.source.init_source = sourceStart;
  reading.source.source.fill_input_buffer = sourceFill;
  reading.source.source.skip_input_data = sourceSkip;
  reading.source.source.resync_to_restart = jpeg_resync_to_restart;
  reading.source.source.term_source = sourceTerm;
  cinfo.src = &reading.source.source;
  jpeg_read_header(&cinfo, TRUE);
  read.width = static_cast<int>(cinfo.image_width);
  read.height = static_cast<int>(cinfo.image_height);
  // libjpeg makes RGB of YCbCr and grey; the loader turns CMYK's inks into RGB.
  if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    read.outcome = JpegRead::Outcome::OtherKind;
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  reading.source.keeping = false;
  reading.source.taken.clear();
  if (std::uint64_t(cinfo.image_width) * cinfo.image_height > reading.maxPixels) {
    read.outcome = JpegRead::Outcome::TooLarge;
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const int width = static_cast<int>(cinfo.output_width), height = static_cast<int>(cinfo.output_height);
  if (cinfo.output_components != 3 || width != read.width || height != read.height) {
    read.outcome = JpegRead::Outcome::Failed;
    read.why = "it decodes to pixels of another kind";
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  if (!(*reading.started)(width, height)) {
    read.outcome = JpegRead::Outcome::Untold;
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  const std::size_t rowBytes = std::size_t(width) * 3;
  read.pixbuf = rowBytes * std::size_t(height) <= reading.into.size()
                    ? gdk_pixbuf_new_from_data(reading.into.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height,
                                               static_cast<int>(rowBytes), nullptr, nullptr)
                    : gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  if (!read.pixbuf) {
    read.outcome = JpegRead::Outcome::Failed;
    read.why = "its pixels do not fit in its decoder's memory";
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  guchar* rows = gdk_pixbuf_get_pixels(read.pixbuf);
  const std::size_t stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(read.pixbuf));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW batch[16];
    const JDIMENSION from = cinfo.output_scanline;
    const JDIMENSION count = std::min<JDIMENSION>(16, cinfo.output_height - from);
    for (JDIMENSION k = 0; k < count; ++k) batch[k] = rows + stride * (from + k);
    jpeg_read_scanlines(&cinfo, batch, count);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  read.outcome = JpegRead::Outcome::Decoded;
}

}  // namespace

JpegRead readJpeg(PictureInbox& inbox, std::uint64_t maxPixels, std::span<std::uint8_t> into,
                  const std::function<bool(int width, int height)>& started) {
  JpegRead read;
  Reading reading{{}, {}, maxPixels, into, &started, &read};
  reading.source.inbox = &inbox;
  decodeRows(reading);
  if (read.outcome != JpegRead::Outcome::Decoded && read.pixbuf) {
    g_object_unref(read.pixbuf);
    read.pixbuf = nullptr;
  }
  if (read.outcome == JpegRead::Outcome::OtherKind) {
    if (!reading.source.piece.empty()) reading.source.taken.push_back(std::move(reading.source.piece));
    inbox.putBack(std::move(reading.source.taken));
  }
  // Bytes after the picture's end are not its: they are read and dropped, so that the next
  // request is read only once this picture's input is done with.
  if (read.outcome == JpegRead::Outcome::Decoded) inbox.drain();
  return read;
}

}  // namespace brimvale::mediadecoder
