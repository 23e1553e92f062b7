// In-process composition of a preview frame's last steps (banner overlay,
// burned-in subtitles, JPEG) over pictures our own ffmpeg runs produced.
// Built as the composition module (compose_module.hpp): nothing here is
// called by name from the rest of the program.
//
// Trust boundary: nothing a user hands us is decoded here. The source video
// and the banner image are decoded by the ffmpeg program; what enters this
// process is the NUT rawvideo it wrote for us (read only when its stream is
// rawvideo) and the ASS script we wrote ourselves.
//
// Every call builds its own filter graph and codec contexts and frees them
// before it returns; nothing mutable is shared between calls, so any number
// of threads may compose at once.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/avutil.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.hpp"
#include "media/compose_module.hpp"
#include "media/internal.hpp"

namespace tavrel::media {

namespace {

// Slice threads of the background graph (the scale and blur of a whole
// source frame). The pixels do not depend on their number, and measured on
// one frame more threads gained nothing: one keeps every graph of a call on
// the calling thread.
constexpr int kBaseThreads = 1;

// The libraries' own messages go to our log (errors only; their chatter,
// such as libass's font choices, is dropped) instead of standard error.
void logFromLibraries(void* avcl, int level, const char* format, va_list args) {
  if (level > AV_LOG_ERROR) return;
  char line[1024];
  int prefix = 1;  // per call: the libraries' own prefix state is not shared
  av_log_format_line2(avcl, level, format, args, line, sizeof line, &prefix);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) log::Warn("ffmpeg compose: library error", {{"message", std::string(text)}});
}

void routeLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(logFromLibraries); });
}

std::string avErrorText(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

Error avFail(std::string_view what, int code) {
  return errors::New(fmt::format("ffmpeg compose: {}: {}", what, avErrorText(code)));
}
Error composeFail(std::string_view what) { return errors::New(fmt::format("ffmpeg compose: {}", what)); }

struct frameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using framePtr = std::unique_ptr<AVFrame, frameFree>;

struct packetFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using packetPtr = std::unique_ptr<AVPacket, packetFree>;

struct codecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using codecPtr = std::unique_ptr<AVCodecContext, codecFree>;

struct graphFree {
  void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
using graphPtr = std::unique_ptr<AVFilterGraph, graphFree>;

// A copy of `f` in buffers of its own. Kept pictures are shared between
// threads; a graph or decoder is fed such a copy, never a reference to the
// kept buffers, and a kept picture holds no buffer of a decoder's or
// graph's pool. So the kept pixels are only read while they are shared, and
// freed by whoever drops the last kept reference.
framePtr ownedCopy(const AVFrame* f) {
  framePtr c(av_frame_alloc());
  if (!c) return nullptr;
  c->format = f->format;
  c->width = f->width;
  c->height = f->height;
  if (av_frame_get_buffer(c.get(), 0) < 0 || av_frame_copy(c.get(), f) < 0 || av_frame_copy_props(c.get(), f) < 0)
    return nullptr;
  return c;
}

// Reads a NUT file held in memory.
struct memoryReader {
  std::string_view bytes;
  size_t at = 0;

  static int read(void* opaque, uint8_t* buf, int size) {
    auto* r = static_cast<memoryReader*>(opaque);
    const size_t n = std::min(static_cast<size_t>(size), r->bytes.size() - r->at);
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buf, r->bytes.data() + r->at, n);
    r->at += n;
    return static_cast<int>(n);
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* r = static_cast<memoryReader*>(opaque);
    const auto size = static_cast<int64_t>(r->bytes.size());
    if (whence & AVSEEK_SIZE) return size;
    int64_t to = offset;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: break;
      case SEEK_CUR: to += static_cast<int64_t>(r->at); break;
      case SEEK_END: to += size; break;
      default: return AVERROR(EINVAL);
    }
    if (to < 0 || to > size) return AVERROR(EINVAL);
    r->at = static_cast<size_t>(to);
    return to;
  }
};

// The demuxer and its I/O context, freed together.
struct nutInput {
  memoryReader reader;
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;
  ~nutInput() {
    avformat_close_input(&fmt);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

}  // namespace

struct modulePicture {
  framePtr frame;
  AVRational frameRate{0, 1};
};

namespace {

size_t pictureBytes(const modulePicture& p) {
  if (!p.frame) return 0;
  const int n = av_image_get_buffer_size(static_cast<AVPixelFormat>(p.frame->format), p.frame->width,
                                         p.frame->height, 1);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void freePicture(modulePicture* p) { delete p; }

Result<modulePicture*> readPicture(std::string_view nut) {
  routeLibraryLog();
  nutInput in;
  in.reader.bytes = nut;
  constexpr int kBuf = 1 << 16;
  auto* buf = static_cast<uint8_t*>(av_malloc(kBuf));
  if (!buf) return Fail(composeFail("out of memory"));
  in.io = avio_alloc_context(buf, kBuf, 0, &in.reader, &memoryReader::read, nullptr, &memoryReader::seek);
  if (!in.io) {
    av_free(buf);
    return Fail(composeFail("out of memory"));
  }
  in.fmt = avformat_alloc_context();
  if (!in.fmt) return Fail(composeFail("out of memory"));
  in.fmt->pb = in.io;
  in.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (int rc = avformat_open_input(&in.fmt, nullptr, av_find_input_format("nut"), nullptr); rc < 0) {
    return Fail(avFail("reading kept picture", rc));  // avformat_open_input freed fmt
  }
  if (in.fmt->nb_streams != 1) return Fail(composeFail("kept picture has no single stream"));
  AVStream* st = in.fmt->streams[0];
  const AVCodecParameters* par = st->codecpar;
  // Only what our runs write is decoded here.
  if (par->codec_type != AVMEDIA_TYPE_VIDEO || par->codec_id != AV_CODEC_ID_RAWVIDEO || par->width <= 0 ||
      par->height <= 0 || par->width > kMaxCanvasSide * 2 || par->height > kMaxCanvasSide * 2)
    return Fail(composeFail("kept picture is not raw video"));
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_RAWVIDEO);
  codecPtr dec(avcodec_alloc_context3(codec));
  if (!dec) return Fail(composeFail("out of memory"));
  if (int rc = avcodec_parameters_to_context(dec.get(), par); rc < 0) return Fail(avFail("raw decoder", rc));
  if (int rc = avcodec_open2(dec.get(), codec, nullptr); rc < 0) return Fail(avFail("raw decoder", rc));

  packetPtr pkt(av_packet_alloc());
  framePtr frame(av_frame_alloc());
  if (!pkt || !frame) return Fail(composeFail("out of memory"));
  for (;;) {
    int rc = av_read_frame(in.fmt, pkt.get());
    // A run that saw no frame (past the end) leaves a file without packets.
    if (rc == AVERROR_EOF) return nullptr;
    if (rc < 0) return Fail(avFail("reading kept picture", rc));
    if (pkt->stream_index != 0) {
      av_packet_unref(pkt.get());
      continue;
    }
    rc = avcodec_send_packet(dec.get(), pkt.get());
    av_packet_unref(pkt.get());
    if (rc < 0) return Fail(avFail("decoding kept picture", rc));
    rc = avcodec_receive_frame(dec.get(), frame.get());
    if (rc == AVERROR(EAGAIN)) continue;
    if (rc < 0) return Fail(avFail("decoding kept picture", rc));
    break;
  }
  // The pixel shape lives in NUT's stream header (ffmpeg reads it so too).
  frame->sample_aspect_ratio = av_guess_sample_aspect_ratio(in.fmt, st, frame.get());
  frame->pts = 0;
  auto pic = std::make_unique<modulePicture>();
  pic->frame = ownedCopy(frame.get());
  if (!pic->frame) return Fail(composeFail("out of memory"));
  pic->frameRate = av_guess_frame_rate(in.fmt, st, nullptr);
  if (pic->frameRate.num <= 0 || pic->frameRate.den <= 0) pic->frameRate = av_inv_q(st->time_base);
  return pic.release();
}

Result<AVFilterContext*> addFilter(AVFilterGraph* graph, const char* filter, const char* name, const char* args) {
  AVFilterContext* ctx = nullptr;
  const AVFilter* f = avfilter_get_by_name(filter);
  if (!f) return Fail(composeFail(fmt::format("no {} filter", filter)));
  if (int rc = avfilter_graph_create_filter(&ctx, f, name, args, nullptr, graph); rc < 0)
    return Fail(avFail(fmt::format("{} filter", filter), rc));
  return ctx;
}

Result<AVFilterContext*> addSource(AVFilterGraph* graph, const char* name, const AVFrame* f, AVRational rate) {
  if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};
  const std::string args =
      fmt::format("video_size={}x{}:pix_fmt={}:time_base={}/{}:frame_rate={}/{}:pixel_aspect={}/{}", f->width,
                  f->height, av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format)), rate.den, rate.num, rate.num, rate.den,
                  f->sample_aspect_ratio.num > 0 ? f->sample_aspect_ratio.num : 1,
                  f->sample_aspect_ratio.den > 0 ? f->sample_aspect_ratio.den : 1);
  return addFilter(graph, "buffer", name, args.c_str());
}

Result<void> feed(AVFilterContext* src, const AVFrame* f) {
  framePtr copy = ownedCopy(f);
  if (!copy) return Fail(composeFail("out of memory"));
  if (int rc = av_buffersrc_add_frame_flags(src, copy.get(), 0); rc < 0)
    return Fail(avFail("feeding the graph", rc));
  if (int rc = av_buffersrc_add_frame_flags(src, nullptr, 0); rc < 0) return Fail(avFail("ending the graph", rc));
  return {};
}

// The picture as the command line's mjpeg output writes it: the same
// encoder with the options ffmpeg gives it (the graph's rate and pixel
// shape, which the JFIF header carries; the frame's colour; automatic
// threads), one packet.
Result<std::string> encodeJpeg(const AVFrame* frame, AVRational rate, AVRational sar) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!codec) return Fail(composeFail("no mjpeg encoder"));
  codecPtr enc(avcodec_alloc_context3(codec));
  if (!enc) return Fail(composeFail("out of memory"));
  if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};
  enc->width = frame->width;
  enc->height = frame->height;
  enc->pix_fmt = static_cast<AVPixelFormat>(frame->format);
  enc->sample_aspect_ratio = sar;
  enc->time_base = av_inv_q(rate);
  enc->framerate = rate;
  enc->color_range = frame->color_range;
  enc->color_primaries = frame->color_primaries;
  enc->color_trc = frame->color_trc;
  enc->colorspace = frame->colorspace;
  enc->chroma_sample_location = frame->chroma_location;
  enc->bits_per_raw_sample = av_pix_fmt_desc_get(enc->pix_fmt)->comp[0].depth;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "threads", "auto", 0);
  int rc = avcodec_open2(enc.get(), codec, &opts);
  av_dict_free(&opts);
  if (rc < 0) return Fail(avFail("mjpeg encoder", rc));
  framePtr copy(av_frame_clone(frame));
  if (!copy) return Fail(composeFail("out of memory"));
  copy->pts = 0;
  copy->pict_type = AV_PICTURE_TYPE_NONE;
  if (rc = avcodec_send_frame(enc.get(), copy.get()); rc < 0) return Fail(avFail("encoding JPEG", rc));
  if (rc = avcodec_send_frame(enc.get(), nullptr); rc < 0) return Fail(avFail("encoding JPEG", rc));
  packetPtr pkt(av_packet_alloc());
  if (!pkt) return Fail(composeFail("out of memory"));
  std::string out;
  while ((rc = avcodec_receive_packet(enc.get(), pkt.get())) >= 0) {
    out.append(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size));
    av_packet_unref(pkt.get());
  }
  if (rc != AVERROR_EOF) return Fail(avFail("encoding JPEG", rc));
  if (out.empty()) return Fail(composeFail("mjpeg encoder wrote nothing"));
  return out;
}

Result<modulePicture*> background(const modulePicture& source, const std::string& baseGraph) {
  routeLibraryLog();
  const AVFrame* sourceFrame = source.frame.get();
  if (!sourceFrame) return Fail(composeFail("no source frame"));
  graphPtr graph(avfilter_graph_alloc());
  if (!graph) return Fail(composeFail("out of memory"));
  graph->nb_threads = kBaseThreads;
  AVFilterContext* src = TRY(addSource(graph.get(), "in", sourceFrame, source.frameRate));
  // The graph's own text: it names no file, only its input "[0:v]".
  AVFilterInOut* inputs = nullptr;
  AVFilterInOut* outputs = nullptr;
  const std::string text = baseGraph + "[base]";
  int rc = avfilter_graph_parse2(graph.get(), text.c_str(), &inputs, &outputs);
  std::unique_ptr<AVFilterInOut*, void (*)(AVFilterInOut**)> freeInputs(&inputs, avfilter_inout_free);
  std::unique_ptr<AVFilterInOut*, void (*)(AVFilterInOut**)> freeOutputs(&outputs, avfilter_inout_free);
  if (rc < 0) return Fail(avFail("parsing the background graph", rc));
  if (!inputs || inputs->next || !inputs->name || std::string_view(inputs->name) != "0:v" || !outputs ||
      outputs->next)
    return Fail(composeFail("background graph is not one input to one output"));
  if (rc = avfilter_link(src, 0, inputs->filter_ctx, static_cast<unsigned>(inputs->pad_idx)); rc < 0)
    return Fail(avFail("linking the background graph", rc));
  // Towards the JPEG the background is full-range 4:2:0: what the overlay
  // gives for the mjpeg encoder's formats in the whole graph.
  AVFilterContext* format = TRY(addFilter(graph.get(), "format", "tvbase", "pix_fmts=yuvj420p"));
  if (rc = avfilter_link(outputs->filter_ctx, static_cast<unsigned>(outputs->pad_idx), format, 0); rc < 0)
    return Fail(avFail("linking the background graph", rc));
  AVFilterContext* sink = TRY(addFilter(graph.get(), "buffersink", "out", nullptr));
  if (rc = avfilter_link(format, 0, sink, 0); rc < 0) return Fail(avFail("linking sink", rc));
  if (rc = avfilter_graph_config(graph.get(), nullptr); rc < 0) return Fail(avFail("configuring graph", rc));
  TRY(feed(src, sourceFrame));
  framePtr out(av_frame_alloc());
  if (!out) return Fail(composeFail("out of memory"));
  if (rc = av_buffersink_get_frame(sink, out.get()); rc < 0) return Fail(avFail("composing the background", rc));
  out->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(sink);
  out->pts = 0;
  auto pic = std::make_unique<modulePicture>();
  pic->frame = ownedCopy(out.get());
  if (!pic->frame) return Fail(composeFail("out of memory"));
  pic->frameRate = av_buffersink_get_frame_rate(sink);
  return pic.release();
}

Result<std::string> tail(const modulePicture& base, const modulePicture* banner,
                         const std::pair<std::string, std::string>& bannerXY, const std::string& assPath) {
  routeLibraryLog();
  const AVFrame* baseFrame = base.frame.get();
  if (!baseFrame) return Fail(composeFail("no background"));
  graphPtr graph(avfilter_graph_alloc());
  if (!graph) return Fail(composeFail("out of memory"));
  // One picture: slice threads would cost more than they save; the pixels
  // do not depend on them.
  graph->nb_threads = 1;
  AVFilterContext* baseSrc = TRY(addSource(graph.get(), "base", baseFrame, base.frameRate));
  AVFilterContext* last = baseSrc;
  AVFilterContext* bannerSrc = nullptr;
  if (banner && banner->frame) {
    bannerSrc = TRY(addSource(graph.get(), "bn", banner->frame.get(), banner->frameRate));
    // The expressions hold no ":" or quote: bannerOverlayXY writes them.
    const std::string args = fmt::format("x={}:y={}", bannerXY.first, bannerXY.second);
    AVFilterContext* overlay = TRY(addFilter(graph.get(), "overlay", "preb", args.c_str()));
    if (int rc = avfilter_link(last, 0, overlay, 0); rc < 0) return Fail(avFail("linking overlay", rc));
    if (int rc = avfilter_link(bannerSrc, 0, overlay, 1); rc < 0) return Fail(avFail("linking overlay", rc));
    last = overlay;
  }
  if (!assPath.empty()) {
    // The script is named by an option, not inside a graph text, so no path
    // needs escaping.
    const AVFilter* f = avfilter_get_by_name("ass");
    if (!f) return Fail(composeFail("no ass filter"));
    AVFilterContext* ass = avfilter_graph_alloc_filter(graph.get(), f, "vout");
    if (!ass) return Fail(composeFail("out of memory"));
    if (int rc = av_opt_set(ass, "filename", assPath.c_str(), AV_OPT_SEARCH_CHILDREN); rc < 0)
      return Fail(avFail("ass filter", rc));
    if (int rc = avfilter_init_str(ass, nullptr); rc < 0) return Fail(avFail("ass filter", rc));
    if (int rc = avfilter_link(last, 0, ass, 0); rc < 0) return Fail(avFail("linking ass", rc));
    last = ass;
  }
  // What ffmpeg puts before an mjpeg output: the encoder's formats.
  AVFilterContext* format = TRY(addFilter(graph.get(), "format", "format", "pix_fmts=yuvj420p|yuvj422p|yuvj444p"));
  if (int rc = avfilter_link(last, 0, format, 0); rc < 0) return Fail(avFail("linking format", rc));
  AVFilterContext* sink = TRY(addFilter(graph.get(), "buffersink", "out", nullptr));
  if (int rc = avfilter_link(format, 0, sink, 0); rc < 0) return Fail(avFail("linking sink", rc));
  if (int rc = avfilter_graph_config(graph.get(), nullptr); rc < 0) return Fail(avFail("configuring graph", rc));

  TRY(feed(baseSrc, baseFrame));
  if (bannerSrc) TRY(feed(bannerSrc, banner->frame.get()));
  framePtr out(av_frame_alloc());
  if (!out) return Fail(composeFail("out of memory"));
  if (int rc = av_buffersink_get_frame(sink, out.get()); rc < 0) return Fail(avFail("composing", rc));
  return encodeJpeg(out.get(), av_buffersink_get_frame_rate(sink), av_buffersink_get_sample_aspect_ratio(sink));
}

}  // namespace

}  // namespace tavrel::media

const tavrel::media::composeModule tavrel_compose_module{
    &tavrel::media::readPicture, &tavrel::media::background, &tavrel::media::tail,
    &tavrel::media::pictureBytes, &tavrel::media::freePicture};
