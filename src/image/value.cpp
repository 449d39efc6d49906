/*
 * Wraps a decoded picture in a script value and binds the methods scripts call on it.
 * NewImageValue decodes bytes under limits tied to the running request, then ImageInstance moves
 * the raster into a shared constant picture that the method closures hold. Resizing leaves that
 * picture as it is and goes through ImageInstance again to give a new value, while the encoders
 * return binary values and saving hands the encoded bytes to the upload writer. Failures come back
 * as script errors with Turkish messages.
 */
#include "image/value.h"

#include <algorithm>
#include <array>
#include <memory>

#include "base/utf8.h"
#include "runtime/func.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/args.h"
#include "stdlib/binary.h"
#include "stdlib/fs.h"
#include "stdlib/path_rules.h"

namespace tavik::image {

namespace {

using runtime::Args;
using runtime::Context;
using runtime::Value;
using Picture = std::shared_ptr<const Raster>;

// The decimal text of a positive 128-bit integer.
std::string WideText(__int128 v) {
  // Digits come out lowest first, so each goes in at the front: 75 gives "5", then "75". The loop
  // body runs before the test, so zero would still give "0".
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v > 0);
  return digits;
}

// The address of the request the run serves ("" outside a request): whose share of the picture
// budget its pictures count against.
std::string ClientOf(const Context& ctx) {
  const runtime::Instance* request = ctx.Request().AsInstance();
  const Value* ip = request ? request->Fields->Get("ip") : nullptr;
  if (ip == nullptr || !ip->is(runtime::ValueKind::Str)) return {};
  return std::string(ip->text());
}

// An option that counts only when it is an integer.
std::optional<int64_t> IntOption(const runtime::Object& o, std::string_view key) {
  const Value* v = o.Get(key);
  if (v == nullptr || !v->is(runtime::ValueKind::Int)) return std::nullopt;
  return v->int_value();
}

runtime::NativeFn Resize(Picture pic, Format format) {
  return [pic, format](const Context& ctx, Args args) -> base::Result<Value> {
    static constexpr std::array<std::string_view, 2> kKeys = {"width", "height"};
    if (auto st = stdlib::WantArgs(ctx, "image.resize", args, 1, 1); !st) return st.error();
    auto opts = stdlib::ArgObject(ctx, "image.resize", args, 0);
    if (!opts) return opts.error();
    if (auto st = stdlib::CheckKeys(ctx, "image.resize", **opts, kKeys); !st) return st.error();
    std::optional<int64_t> w = IntOption(**opts, "width");
    std::optional<int64_t> h = IntOption(**opts, "height");
    // A width of 10.5 or "100" counts as absent, so an object holding nothing else ends here too.
    if (!w && !h) return ctx.Errorf("image.resize: width ya da height verilmelidir");
    // Sizes come from scripts: worked out wide enough that no product wraps.
    using Wide = __int128;
    const Wide sw = pic->width(), sh = pic->height();
    // A missing side follows the picture's proportions, rounded down: 400x300 with width 100 gives
    // 300 * 100 / 400 = 75. Width 1 gives 300 / 400 = 0, which the next check refuses. The max
    // with 1 keeps a zero side from being a divisor.
    const Wide tw = w ? Wide{*w} : sw * *h / std::max<Wide>(sh, 1);
    const Wide th = h ? Wide{*h} : sh * *w / std::max<Wide>(sw, 1);
    if (tw <= 0 || th <= 0) return ctx.Errorf("image.resize: olculer pozitif olmalidir");
    // The sides are tested before their product: a side derived from a huge option can pass 64
    // bits, and multiplying two such sides could overflow even Wide. Passing this check also makes
    // the narrowing to int below lossless.
    if (tw > kMaxPixels || th > kMaxPixels || tw * th > kMaxPixels) {
      return ctx.Errorf("image.resize: %s x %s piksel, en fazla %d piksel olabilir", WideText(tw),
                        WideText(th), kMaxPixels);
    }
    auto out = image::Resize(*pic, static_cast<int>(tw), static_cast<int>(th), ProcessBudget(),
                             ctx.Done(), ClientOf(ctx));
    if (!out) return ctx.Errorf("image.resize: %v", out.error());
    return ImageInstance(std::move(out).value(), format);
  };
}

runtime::NativeFn ToJpeg(Picture pic) {
  return [pic](const Context& ctx, Args args) -> base::Result<Value> {
    static constexpr std::array<std::string_view, 1> kKeys = {"quality"};
    int64_t quality = 85;
    // Options are read when there is exactly one argument; with any other count the default
    // quality stands and the arguments are not looked at.
    if (args.size() == 1) {
      auto opts = stdlib::ArgObject(ctx, "image.to_jpeg", args, 0);
      if (!opts) return opts.error();
      if (auto st = stdlib::CheckKeys(ctx, "image.to_jpeg", **opts, kKeys); !st) {
        return st.error();
      }
      if (auto q = IntOption(**opts, "quality")) {
        // Tested as a 64-bit number before the cast to int below, so a huge value cannot shrink
        // into the range.
        if (*q < 1 || *q > 100)
          return ctx.Errorf("image.to_jpeg: quality 1-100 arasinda olmalidir");
        quality = *q;
      }
    }
    auto bytes = EncodeJpeg(*pic, static_cast<int>(quality));
    if (!bytes) return ctx.Errorf("jpeg yazilamadi: %v", bytes.error());
    return stdlib::NewBinaryValue(std::move(bytes).value());
  };
}

runtime::NativeFn ToPng(Picture pic) {
  return [pic](const Context& ctx, Args args) -> base::Result<Value> {
    if (auto st = stdlib::WantArgs(ctx, "image.to_png", args, 0, 0); !st) return st.error();
    auto bytes = EncodePng(*pic);
    if (!bytes) return ctx.Errorf("png yazilamadi: %v", bytes.error());
    return stdlib::NewBinaryValue(std::move(bytes).value());
  };
}

// Needs no picture and ignores its arguments: the method exists so that scripts get an explanation
// and the alternatives.
base::Result<Value> ToWebp(const Context& ctx, Args) {
  return ctx.Errorf(
      "image.to_webp henuz uygulanmadi (Faz 2 - goruntu isleme): WebP yazmak harici bir "
      "kodlayici gerektirir ve runtime su an bagimliliksiz tutuluyor. Su an "
      "to_jpeg({quality: 80}) ya da to_png() kullanilabilir");
}

runtime::NativeFn Save(Picture pic) {
  return [pic](const Context& ctx, Args args) -> base::Result<Value> {
    if (auto st = stdlib::WantArgs(ctx, "image.save", args, 1, 1); !st) return st.error();
    auto path = stdlib::ArgText(ctx, "image.save", args, 0);
    if (!path) return path.error();
    const std::string_view ext = ExtensionOf(*path);
    const std::string lower = base::ToLower(ext);
    // A placeholder so that the branches can assign to it; each one either replaces it or returns.
    base::Result<std::string> bytes = base::Error("");
    // A path without an extension is written as JPEG under the name given, with nothing appended.
    // Case does not matter for the choice, but the error below quotes the extension as the script
    // wrote it.
    if (lower.empty() || lower == "jpg" || lower == "jpeg") {
      bytes = EncodeJpeg(*pic, 85);
    } else if (lower == "png") {
      bytes = EncodePng(*pic);
    } else if (lower == "gif") {
      bytes = EncodeGif(*pic);
    } else {
      return ctx.Errorf("image.save: %q uzantisi desteklenmiyor (jpg, png, gif)", ext);
    }
    // Encoding is finished before the writer is called, so a picture that fails to encode does not
    // touch the target.
    if (!bytes) return ctx.Errorf("goruntu yazilamadi: %v", bytes.error());
    if (auto st = stdlib::WriteUpload(ctx, *path, *bytes); !st) return st.error();
    return runtime::NewStr(*path);
  };
}

}  // namespace

std::string_view ExtensionOf(std::string_view path) {
  // Directories are not split off, so "out.v2/file" gives "v2/file". The result is a view into the
  // argument and must not outlive its text.
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == path.size()) return {};
  return path.substr(dot + 1);
}

Value ImageInstance(Raster raster, Format format) {
  // The raster is moved from here, so the sizes below are read from pic. The closures share
  // ownership, which keeps the pixels alive as long as one of the methods is.
  auto pic = std::make_shared<const Raster>(std::move(raster));
  runtime::Ref<runtime::Instance> inst = runtime::NewInstance("image");
  inst->Fields->Set("width", runtime::NewInt(pic->width()));
  inst->Fields->Set("height", runtime::NewInt(pic->height()));
  inst->Fields->Set("format", runtime::NewStr(FormatName(format)));
  auto bind = [&](const char* method, std::string name, runtime::NativeFn fn) {
    inst->Methods[method] = Value(runtime::NewNative(std::move(name), std::move(fn)));
  };
  // Resize alone needs the format, to pass it on to the new value; the encoders choose their own.
  bind("resize", "image.resize", Resize(pic, format));
  bind("to_jpeg", "image.to_jpeg", ToJpeg(pic));
  bind("to_png", "image.to_png", ToPng(pic));
  bind("to_webp", "image.to_webp", ToWebp);
  bind("save", "image.save", Save(pic));
  return Value(std::move(inst));
}

base::Result<Value> NewImageValue(const Context& ctx, std::string bytes) {
  // The decoder gets the run's stop signal and the client its memory is charged to, the same two
  // things Resize passes on.
  Limits limits;
  limits.stop = ctx.Done();
  limits.client = ClientOf(ctx);
  auto decoded = Decode(bytes, limits);
  if (!decoded) {
    return ctx.Errorf("goruntu cozulemedi: %v (desteklenen: jpeg, png, gif)", decoded.error());
  }
  return ImageInstance(std::move(decoded->raster), decoded->format);
}

void Register(stdlib::Registry& r) {
  r.RegisterModule("fs", [] { return stdlib::FSModule(NewImageValue); });
}

}  // namespace tavik::image
