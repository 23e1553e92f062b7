// The in-process composition's functions (internal.hpp) over the
// composition module, loaded on the first call. When it cannot be loaded,
// every call fails and the preview answers through the whole ffmpeg graph.
#include "base/module.hpp"
#include "media/compose_module.hpp"
#include "media/internal.hpp"

namespace tavrel::media {

namespace {

// Looked up once: every preview calls it up to three times.
const Result<const composeModule*>& composer() {
  static const Result<const composeModule*> module = []() -> Result<const composeModule*> {
    void* entry = TRY(modules::Load("tavrel-compose", "tavrel_compose_module"));
    return static_cast<const composeModule*>(entry);
  }();
  return module;
}

}  // namespace

struct composedPicture::impl {
  const composeModule* module = nullptr;
  modulePicture* picture = nullptr;
  ~impl() {
    if (picture) module->freePicture(picture);
  }
};

composedPicture::composedPicture() : p_(std::make_unique<impl>()) {}
composedPicture::~composedPicture() = default;
composedPicture::composedPicture(composedPicture&&) noexcept = default;
composedPicture& composedPicture::operator=(composedPicture&&) noexcept = default;

bool composerLoads() { return composer().has_value(); }

size_t composedPicture::bytes() const { return p_->picture ? p_->module->bytes(*p_->picture) : 0; }

Result<std::optional<composedPicture>> readKeptPicture(std::string_view nut) {
  const composeModule* m = TRY(composer());
  modulePicture* read = TRY(m->readPicture(nut));
  if (!read) return std::optional<composedPicture>();
  composedPicture pic;
  pic.p_->module = m;
  pic.p_->picture = read;
  return std::optional<composedPicture>(std::move(pic));
}

Result<composedPicture> composeBase(const composedPicture& source, const std::string& baseGraph) {
  const composeModule* m = TRY(composer());
  if (!source.p_->picture) return Fail(errors::New("ffmpeg compose: no source frame"));
  composedPicture pic;
  pic.p_->module = m;
  pic.p_->picture = TRY(m->composeBase(*source.p_->picture, baseGraph));
  return pic;
}

Result<std::string> composeTail(const composedPicture& base, const composedPicture* banner,
                                const std::pair<std::string, std::string>& bannerXY, const std::string& assPath) {
  const composeModule* m = TRY(composer());
  if (!base.p_->picture) return Fail(errors::New("ffmpeg compose: no background"));
  return m->composeTail(*base.p_->picture, banner ? banner->p_->picture : nullptr, bannerXY, assPath);
}

}  // namespace tavrel::media
