/*
 * Checks how rendered chat parts become token spans: runs of text are joined and tokenized,
 * special tokens are looked up, and image and audio pointers go through their own tokenizers. Fake
 * tokenizers with simple arithmetic stand in for the real ones, so expected ids and counts can be
 * worked out by hand. The fixture passes them to the encoder, and the text tokenizer records its
 * calls, which lets tests check how text was grouped as well as what came out. Failures are
 * compared by their full message, so a change of wording in the encoder breaks these tests.
 */
#include "spans/rendered_part_encoder.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wkz::chat {
namespace {

using tokenizers::TokenId;
using tokenizers::TokenIds;
using tokenizers::TokenizerError;
using tokenizers::TokenizerResult;

// One id per byte, every encode_ordinary call recorded; text holding "FAIL"
// fails. Two special tokens.
class FakeTokenizer final : public tokenizers::ChatTokenizer {
 public:
  // Mutable because encode_ordinary is const yet has to record its input. The list grows over a
  // whole test, so a later check also sees the calls of earlier steps.
  mutable std::vector<std::string> calls;

  void fmt(std::string& out) const override { out += "FakeTokenizer"; }
  TokenizerResult<TokenIds> encode_ordinary(std::string_view text) const override {
    // Recorded before the failure check, so a call that fails is in the list too.
    calls.emplace_back(text);
    if (text.find("FAIL") != std::string_view::npos) return std::unexpected(TokenizerError::encoding_error("boom"));
    TokenIds ids;
    // Going through unsigned char keeps bytes above 127 as ids 128 to 255; a signed char would
    // turn them into huge ids.
    for (unsigned char c : text) ids.push_back(c);
    return ids;
  }
  TokenizerResult<std::string> decode_strict(std::span<const TokenId>) const override { return std::string(); }
  // Ids 1000 and 1001 lie above the byte range, so a special token can't be mistaken for an id
  // made from text.
  TokenizerResult<TokenId> encode_special(std::string_view name) const override {
    if (name == "im_end") return 1000;
    if (name == "audio") return 1001;
    return std::unexpected(TokenizerError::special_token_not_found(name));
  }
  std::optional<std::string> decode_special(TokenId) const override { return std::nullopt; }
  std::optional<std::string_view> special_token_spelling(TokenId) const override { return std::nullopt; }
  std::string_view eos_token() const override { return "im_end"; }
  std::string_view bos_token() const override { return ""; }
  std::vector<std::string> special_tokens() const override { return {"im_end", "audio"}; }
  size_t token_byte_count(TokenId) const override { return 1; }
  bool encodes_text_verbatim() const override { return true; }
  TokenizerResult<std::string> decode_bytes(std::span<const TokenId>) const override { return std::string(); }
};

// Scales by a fixed factor; one token per 10x10 block.
class FakeImageTokenizer final : public ImageTokenizer {
 public:
  explicit FakeImageTokenizer(uint32_t divisor) : divisor_(divisor) {}
  std::string fmt() const override { return "FakeImageTokenizer"; }
  // Integer division rounds down: with divisor 2, 100x80 becomes 50x40, and a side of 1 becomes 0.
  // The divisor must not be 0.
  std::pair<uint32_t, uint32_t> scaled_image_size(uint32_t width, uint32_t height) const override {
    return {width / divisor_, height / divisor_};
  }
  // Both sides are rounded down to whole blocks before they are multiplied: 100x80 gives 10 * 8 =
  // 80 tokens, 50x40 gives 5 * 4 = 20. The parameters are signed 32-bit, which is why larger sides
  // have to be refused before this call.
  uint32_t image_token_count(int32_t width, int32_t height) const override {
    if (width < 0 || height < 0) return 0;
    return static_cast<uint32_t>(width / 10 * (height / 10));
  }

 private:
  uint32_t divisor_;
};

class FakeAudioTokenizer final : public AudioTokenizer {
 public:
  std::string fmt() const override { return "FakeAudioTokenizer"; }
  TokenizerResult<spans::DmelTokenSpan> load_audio_pointer(const tokenizers::ChatTokenizerHandle& tokenizer,
                                                           const AudioPointer& pointer) const override {
    // The token lookup comes first, so a tokenizer without the audio token fails here even when
    // the sample rate is 0 as well.
    auto target = tokenizer->encode_special("audio");
    if (!target) return std::unexpected(target.error());
    if (pointer.sample_rate == 0) {
      return std::unexpected(TokenizerError::encoding_error(
          "AudioPointer at " + pointer.location + " has sample_rate 0; the pointer metadata is malformed"));
    }
    // The span carries a null tensor handle: the tests read only its kind and its target token, so
    // no tensor library is needed.
    return spans::DmelTokenSpan{nullptr, *target};
  }
};

class EncoderTest : public ::testing::Test {
 protected:
  // Both members own the same object. Tests read the recorded calls through fake, while the
  // encoder gets the handle of the interface type.
  std::shared_ptr<FakeTokenizer> fake = std::make_shared<FakeTokenizer>();
  tokenizers::ChatTokenizerHandle tokenizer = fake;
  FakeImageTokenizer same_size{1};
  FakeImageTokenizer half_size{2};
  FakeAudioTokenizer audio;

  // Null for either media tokenizer means that kind of media is not supported, which is what the
  // two "without tokenizer" cases rely on.
  RenderResult<std::vector<spans::TokenSpan>> encode(std::vector<RenderedPart> parts,
                                                     const ImageTokenizer* image = nullptr,
                                                     const AudioTokenizer* audio_tokenizer = nullptr) {
    return encode_rendered_parts(tokenizer, image, audio_tokenizer, parts);
  }
};

// std::get throws when the span is not encoded text, so this also checks the kind of the span.
std::vector<uint32_t> ids_of(const spans::TokenSpan& span) {
  const auto& tokens = std::get<spans::EncodedTextTokenSpan>(span).tokens;
  return std::vector<uint32_t>(tokens.begin(), tokens.end());
}

// Meant for ASCII text: the characters are widened from plain char, so higher bytes could differ
// from the ids that encode_ordinary makes.
std::vector<uint32_t> bytes_of(std::string_view text) { return std::vector<uint32_t>(text.begin(), text.end()); }

TEST_F(EncoderTest, JoinsAdjacentTextIntoOneCall) {
  auto result = encode({TextPart{"ab"}, TextPart{"cd"}, SpecialTokenPart{"im_end"}, TextPart{"e"}});
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), 3u);
  EXPECT_EQ(ids_of((*result)[0]), bytes_of("abcd"));
  EXPECT_EQ(ids_of((*result)[1]), std::vector<uint32_t>{1000});
  EXPECT_EQ(ids_of((*result)[2]), bytes_of("e"));
  // One tokenizer call per run, on the joined text; none across the special token.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"abcd", "e"}));
}

TEST_F(EncoderTest, EmptyRunsMakeNoSpan) {
  auto none = encode({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // The empty run before the special token and the one after it both vanish, which leaves one span
  // and no tokenizer call.
  auto empty_texts = encode({TextPart{""}, TextPart{""}, SpecialTokenPart{"im_end"}, TextPart{""}});
  ASSERT_TRUE(empty_texts.has_value());
  ASSERT_EQ(empty_texts->size(), 1u);
  EXPECT_EQ(ids_of((*empty_texts)[0]), std::vector<uint32_t>{1000});
  EXPECT_TRUE(fake->calls.empty());

  // A single empty part encoded alone does make a span.
  auto single = encode_rendered_part(tokenizer, nullptr, nullptr, TextPart{""});
  ASSERT_TRUE(single.has_value());
  EXPECT_TRUE(ids_of(*single).empty());
  EXPECT_EQ(fake->calls, (std::vector<std::string>{""}));
}

TEST_F(EncoderTest, ErrorsDiscardEarlierSpans) {
  struct Case {
    const char* label;
    std::vector<RenderedPart> parts;
    RenderError::Kind kind;
    std::string text;
  };
  ImagePointer good{"img.png", ImageFormat::kPng, 100, 80, std::nullopt, std::nullopt};
  // "FA" and "IL" each encode without error on their own; the first case fails only because
  // adjacent text is joined before encoding. Every case but the audio one starts with text that
  // encodes well, and the result still holds just the error.
  const std::vector<Case> cases = {
      {"text failure after spans",
       {TextPart{"ok"}, SpecialTokenPart{"im_end"}, TextPart{"FA"}, TextPart{"IL"}},
       RenderError::Kind::kEncodingError,
       "Tokenizer encoding failed: Encoding failed: boom"},
      {"unknown special token",
       {TextPart{"ok"}, SpecialTokenPart{"nope"}},
       RenderError::Kind::kEncodingError,
       "Tokenizer encoding failed: Special token not found: nope"},
      {"image without tokenizer", {TextPart{"ok"}, good}, RenderError::Kind::kUnsupportedMediaType,
       "Unsupported media type: image. Configure a MediaHandler to handle this type."},
      {"audio without tokenizer",
       {SpecialTokenPart{"im_end"}, AudioPointer{"a.wav", AudioFormat::kWav, 10, 0}},
       RenderError::Kind::kUnsupportedMediaType,
       "Unsupported media type: audio. Configure a MediaHandler to handle this type."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = encode(c.parts);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().to_string(), c.text);
  }
}

TEST_F(EncoderTest, ImageChecksInOrder) {
  struct Case {
    const char* label;
    ImagePointer pointer;
    const ImageTokenizer* image;
    std::string text;
  };
  auto pointer = [](uint32_t w, uint32_t h, std::optional<uint32_t> ow, std::optional<uint32_t> oh) {
    return ImagePointer{"loc", ImageFormat::kJpeg, w, h, ow, oh};
  };
  // The cases pin the order of the checks: tokenizer present, pointer sides positive, both
  // overrides or neither, overrides positive, scaled sides in range. Several inputs break two
  // rules at once, and the expected text shows which is reported: 10x0 with half an override
  // reports the zero side. The value 2147483648 is one more than a signed 32-bit integer holds,
  // and same_size passes it on unchanged, so the range check sees exactly that number.
  const std::vector<Case> cases = {
      {"missing tokenizer before zero width", pointer(0, 10, {}, {}), nullptr,
       "Unsupported media type: image. Configure a MediaHandler to handle this type."},
      {"zero width", pointer(0, 10, {}, {}), &same_size, "ImagePointer dims must be positive, got 0x10 for loc"},
      {"zero dims before half override", pointer(10, 0, 5, {}), &same_size,
       "ImagePointer dims must be positive, got 10x0 for loc"},
      {"half override", pointer(10, 10, 5, {}), &same_size,
       "ImagePointer override must set both width and height or neither for loc"},
      {"other half override", pointer(10, 10, {}, 5), &same_size,
       "ImagePointer override must set both width and height or neither for loc"},
      {"zero override", pointer(10, 10, 0, 0), &same_size,
       "ImagePointer override dims must be positive, got 0x0 for loc"},
      {"side beyond the signed 32-bit range", pointer(10, 10, 2147483648u, 10), &same_size,
       "ImagePointer scaled dims must be between 1 and 2147483647, got 2147483648x10 for loc"},
      {"scaled beyond the signed 32-bit range", pointer(4000000000u, 10, {}, {}), &same_size,
       "ImagePointer scaled dims must be between 1 and 2147483647, got 4000000000x10 for loc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = encode_rendered_part(tokenizer, c.image, nullptr, c.pointer);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.text);
  }
}

TEST_F(EncoderTest, ImageSpansAndVirtualDims) {
  ImagePointer plain{"p.png", ImageFormat::kWebp, 100, 80, std::nullopt, std::nullopt};
  auto same = encode_image_pointer(&same_size, plain);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->location, "p.png");
  EXPECT_EQ(same->format, ImageFormat::kWebp);
  EXPECT_EQ(same->width, 100u);
  EXPECT_EQ(same->height, 80u);
  EXPECT_EQ(same->num_tokens, 80u);
  // Virtual dims stay unset when the scaled size equals the pointer's own size.
  EXPECT_EQ(same->virtual_width, std::nullopt);
  EXPECT_EQ(same->virtual_height, std::nullopt);

  // Overrides the tokenizer leaves as they are still differ from the pointer's
  // own size: virtual dims are the overrides, tokens counted from them.
  ImagePointer overridden{"p.png", ImageFormat::kPng, 100, 80, 50, 40};
  auto half = encode_image_pointer(&same_size, overridden);
  ASSERT_TRUE(half.has_value());
  // Width and height keep the pointer's own 100x80 even with overrides; only the virtual dims and
  // the token count follow 50x40.
  EXPECT_EQ(half->width, 100u);
  EXPECT_EQ(half->height, 80u);
  EXPECT_EQ(half->virtual_width, std::optional<uint32_t>(50));
  EXPECT_EQ(half->virtual_height, std::optional<uint32_t>(40));
  EXPECT_EQ(half->num_tokens, 20u);

  // A scaling tokenizer gives virtual dims without overrides.
  auto scaled = encode_image_pointer(&half_size, plain);
  ASSERT_TRUE(scaled.has_value());
  EXPECT_EQ(scaled->virtual_width, std::optional<uint32_t>(50));
  EXPECT_EQ(scaled->num_tokens, 20u);

  // Images split text runs and keep part order.
  auto parts = encode({TextPart{"a"}, plain, TextPart{"b"}}, &same_size);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ(spans::span_kind((*parts)[1]), spans::TokenSpanKind::kImageAssetPointer);
  // The image ends the first text run, so "a" and "b" are encoded in two calls and not as "ab".
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"a", "b"}));
}

TEST_F(EncoderTest, AudioThroughTheLoader) {
  AudioPointer pointer{"a.wav", AudioFormat::kWav, 16000, 16000};
  auto span = encode_rendered_part(tokenizer, nullptr, &audio, pointer);
  ASSERT_TRUE(span.has_value());
  // Asserted rather than expected, because the std::get below would throw on another kind of span.
  ASSERT_EQ(spans::span_kind(*span), spans::TokenSpanKind::kDmel);
  EXPECT_EQ(std::get<spans::DmelTokenSpan>(*span).target_audio_token, 1001u);

  // With a loader present, its own error is wrapped as a media error, unlike the unsupported type
  // reported when no loader is given. The text "x" before it yields no span in the result.
  pointer.sample_rate = 0;
  auto failed = encode({TextPart{"x"}, pointer}, nullptr, &audio);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), RenderError::Kind::kMediaError);
  EXPECT_EQ(failed.error().to_string(),
            "Media handler error: Encoding failed: AudioPointer at a.wav has sample_rate 0; the pointer metadata is "
            "malformed");
}

// Unlike the tests above, this calls the special token helper directly; an unknown name gets the
// same error prefix as it does through the full encoder.
TEST_F(EncoderTest, SpecialTokenSpanHoldsOneId) {
  auto span = encode_special_token_span(*tokenizer, "im_end");
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(span->tokens.size(), 1u);
  EXPECT_EQ(span->tokens[0], 1000u);
  auto missing = encode_special_token_span(*tokenizer, "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Tokenizer encoding failed: Special token not found: x");
}

}  // namespace
}  // namespace wkz::chat
