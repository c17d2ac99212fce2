/*
 * Writes an FLV stream through a callback, which is either the caller's or one that wraps a file
 * opened here. Creating a writer sends the file header and a previous-tag size of 0; each later
 * input goes out as tag header, payload and trailer, in that order. One helper builds header and
 * trailer for both input calls, so the in-place call yields the same bytes but leaves sending them
 * to the caller.
 */
#include "flv_writer.h"

#include <cstdio>
#include <cstdlib>

#include "byte_order.h"
#include "flv_header.h"
#include "flv_tag_bytes.h"

struct flv_writer_t {
    FILE *fp;
    flv_writer_write write;
    void *param;
};

namespace {

int file_write(void *param, const void *data, size_t bytes) {
    return static_cast<int>(std::fwrite(data, 1, bytes, static_cast<FILE *>(param)));
}

// The callback must return the exact byte count; a short count is a failure. An empty payload
// succeeds without a call.
bool put(flv_writer_t *w, const void *data, size_t bytes) {
    return bytes == 0 || (w->write(w->param, data, bytes) == static_cast<int>(bytes));
}

// The tag's size field has 24 bits, so a larger payload is refused before a byte is written. The
// trailer counts the 11-byte header too: a payload of 100 gives 111.
bool frame(int type, size_t bytes, uint32_t timestamp, uint8_t *header, uint8_t *trailer) {
    if (bytes > 0xFFFFFF) return false;
    media::put_flv_tag_header(header, 0, static_cast<uint8_t>(type), static_cast<uint32_t>(bytes), timestamp,
                              0);
    media::put_be32(trailer, static_cast<uint32_t>(bytes + FLV_TAG_HEADER_SIZE));
    return true;
}

}  // namespace

extern "C" {

flv_writer_t *flv_writer_create2(flv_writer_write write, void *param, int audio, int video) {
    if (!write) return nullptr;
    flv_writer_t *w = static_cast<flv_writer_t *>(std::calloc(1, sizeof(flv_writer_t)));
    if (!w) return nullptr;
    w->write = write;
    w->param = param;
    uint8_t header[FLV_HEADER_SIZE + FLV_PREVIOUS_TAG_SIZE];
    flv_header_write(audio, video, header, FLV_HEADER_SIZE);
    flv_tag_size_write(header + FLV_HEADER_SIZE, FLV_PREVIOUS_TAG_SIZE, 0);
    if (!put(w, header, sizeof header)) {
        // fp is still null here, so destroy only frees the struct and flv_writer_create closes its
        // file once.
        flv_writer_destroy(w);
        return nullptr;
    }
    return w;
}

flv_writer_t *flv_writer_create(const char *path, int audio, int video) {
    if (!path) return nullptr;
    FILE *fp = std::fopen(path, "wb");
    if (!fp) return nullptr;
    flv_writer_t *w = flv_writer_create2(file_write, fp, audio, video);
    if (!w) {
        std::fclose(fp);
        return nullptr;
    }
    w->fp = fp;
    return w;
}

void flv_writer_destroy(flv_writer_t *writer) {
    if (!writer) return;
    if (writer->fp) {
        // End-of-sequence: AVC, key frame, packet type 2, composition time 0.
        const uint8_t eos[5] = {0x17, FLV_END_OF_SEQUENCE, 0, 0, 0};
        flv_writer_input(writer, FLV_TYPE_VIDEO, eos, sizeof eos, 0);
        std::fclose(writer->fp);
    }
    std::free(writer);
}

int flv_writer_input(flv_writer_t *writer, int type, const void *data, size_t bytes, uint32_t timestamp) {
    if (!writer || (!data && bytes)) return -1;
    uint8_t header[FLV_TAG_HEADER_SIZE], trailer[FLV_PREVIOUS_TAG_SIZE];
    if (!frame(type, bytes, timestamp, header, trailer)) return -1;
    return put(writer, header, sizeof header) && put(writer, data, bytes) &&
                   put(writer, trailer, sizeof trailer)
               ? 0
               : -1;
}

// The caller must own FLV_TAG_HEADER_SIZE writable bytes before data and FLV_PREVIOUS_TAG_SIZE
// behind data + bytes.
int flv_writer_input2(flv_writer_t *writer, int type, void *data, size_t bytes, uint32_t timestamp) {
    if (!writer || !data) return -1;
    uint8_t *p = static_cast<uint8_t *>(data);
    return frame(type, bytes, timestamp, p - FLV_TAG_HEADER_SIZE, p + bytes) ? 0 : -1;
}

}  // extern "C"
