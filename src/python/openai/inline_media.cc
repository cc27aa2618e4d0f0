/*
 * Turns the image_url and input_audio values of OpenAI-style dicts into media pointers stored in a
 * chat::Content. Each entry point checks the shape of the Python value first, then settles the
 * geometry, either from the inline bytes or from explicit dict fields, and assigns `out` as its
 * last step, so a failed call leaves the caller's content as it was. The helpers reach base64, io
 * and PIL.Image through the interpreter, so a Python error can be pending after each of these
 * steps and is passed up by the return value.
 */
#include "python/openai/inline_media.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "chat/enum_schema.h"
#include "core/debug_text.h"
#include "media/audio/wav/wav_info.h"
#include "openai/data_uri.h"
#include "python/bind/convert.h"
#include "python/bind/errors.h"
#include "python/bind/ref.h"
#include "python/bind/status_py.h"
#include "python/openai/py_values.h"

namespace wkz::py::openai_py {
namespace {

// Filled field by field in image_info_from_bytes, so it is meaningful only when that function
// returned 1. An empty format means that the image object reported none.
struct ImageInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<std::string> format;
};

// Calls `module.attribute(argument)`; a new reference or null with the error set.
PyObject* call_module(const char* module, const char* attribute, PyObject* argument) {
  Ref function = Ref::steal(module_attribute(module, attribute));
  if (!function) return nullptr;
  return PyObject_CallOneArg(function.get(), argument);
}

// Size and reported format of the image in a base64 data URI: 1; 0 when the
// url is not one; -1 with the error of base64, io or PIL.Image set unchanged.
int image_info_from_bytes(const std::string& url, ImageInfo& out) {
  // No payload is not an error: 0 is returned with no Python error set, and the caller falls back
  // to an explicit size.
  auto payload = openai::base64_data_uri_payload(url);
  if (!payload) return 0;
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(payload->data(), static_cast<Py_ssize_t>(payload->size()), nullptr));
  if (!text) return -1;
  // Without validation b64decode drops characters outside the alphabet, such
  // as the line breaks of wrapped base64.
  Ref bytes = Ref::steal(call_module("base64", "b64decode", text.get()));
  if (!bytes) return -1;
  // b64decode is looked up by name at run time, so the type of its result is checked, not assumed.
  if (!PyBytes_Check(bytes.get())) {
    PyErr_SetString(PyExc_TypeError, "base64.b64decode did not return bytes");
    return -1;
  }
  Ref buffer = Ref::steal(call_module("io", "BytesIO", bytes.get()));
  if (!buffer) return -1;
  // Image.open identifies the file from its header and does not decode the pixels, so damage
  // further into the image can go unnoticed here.
  Ref image = Ref::steal(call_module("PIL.Image", "open", buffer.get()));
  if (!image) return -1;
  Ref size = Ref::steal(PyObject_GetAttrString(image.get(), "size"));
  if (!size) return -1;
  // The copy into a real tuple is what permits the PyTuple_GET_ITEM calls below; they check
  // neither type nor bounds, hence also the length test.
  Ref items = Ref::steal(PySequence_Tuple(size.get()));
  if (!items) return -1;
  if (PyTuple_GET_SIZE(items.get()) != 2) {
    PyErr_SetString(PyExc_TypeError, "image size must be a pair of integers");
    return -1;
  }
  // The width may already be stored when the height fails; the caller drops the whole ImageInfo on
  // -1.
  if (!Convert<uint32_t>::from_py(PyTuple_GET_ITEM(items.get(), 0), out.width) ||
      !Convert<uint32_t>::from_py(PyTuple_GET_ITEM(items.get(), 1), out.height))
    return -1;
  Ref format = Ref::steal(PyObject_GetAttrString(image.get(), "format"));
  if (!format || !Convert<std::optional<std::string>>::from_py(format.get(), out.format)) return -1;
  return 1;
}

bool convert_u32(PyObject* value, uint32_t& out) { return Convert<uint32_t>::from_py(value, out); }

}  // namespace

// Gathers the url and the explicit size, then lets the result of image_info_from_bytes choose: 1
// takes size and format from the image, 0 needs explicit_size, -1 passes the Python error on. A
// data URI of a 640 by 480 PNG sent with width 100 and height 100 gives a pointer of 640 by 480.
bool image_part_from_oss(PyObject* value, chat::Content& out) {
  std::string url;
  std::optional<std::string> explicit_format;
  std::optional<std::pair<uint32_t, uint32_t>> explicit_size;
  if (!PyDict_Check(value)) {
    if (!PyUnicode_Check(value)) {
      raise_value_error("image_url must be a {'url': str} object or a string");
      return false;
    }
    if (!Convert<std::string>::from_py(value, url)) return false;
  } else {
    Ref url_value, width, height;
    // dict_item returns false only for an error; a missing key leaves the Ref empty, so absence
    // needs its own test.
    if (!dict_item(value, "url", url_value)) return false;
    if (!url_value) {
      raise_value_error("image_url object missing 'url' field");
      return false;
    }
    if (!Convert<std::string>::from_py(url_value.get(), url)) return false;
    if (!dict_item(value, "width", width) || !dict_item(value, "height", height)) return false;
    // The size counts only as a pair. With one of the two missing, explicit_size stays empty and
    // "format" is not read either; a base64 data URI still works then, while another url is
    // refused below.
    if (width && height) {
      Ref format;
      if (!dict_item(value, "format", format)) return false;
      if (format && !Convert<std::optional<std::string>>::from_py(format.get(), explicit_format)) return false;
      uint32_t w = 0, h = 0;
      if (!convert_u32(width.get(), w) || !convert_u32(height.get(), h)) return false;
      explicit_size.emplace(w, h);
    }
  }

  ImageInfo info;
  // Tried even when an explicit size was given, so inline bytes that cannot be opened fail the
  // call and do not fall back to that size.
  int decoded = image_info_from_bytes(url, info);
  if (decoded < 0) return false;
  chat::ImagePointer pointer;
  pointer.location = url;
  if (decoded > 0) {
    std::optional<chat::ImageFormat> format;
    if (info.format) format = openai::image_format_from_reported_name(*info.format);
    if (!format) {
      std::string name = info.format ? debug_quoted(*info.format) : std::string("(none reported)");
      raise_value_error("inline image format " + name + " is not supported; expected PNG, JPEG or WEBP");
      return false;
    }
    pointer.format = *format;
    pointer.width = info.width;
    pointer.height = info.height;
  } else if (!explicit_size) {
    raise_value_error(
        "from_oss only supports base64 data: URI images (bytes embedded inline); remote/unfetchable image_url "
        "location " +
        debug_quoted(url) + " must be materialized into a data: URI first, or carry explicit width/height");
    return false;
  } else {
    // An explicit format is matched against the names of chat::ImageFormat, not against the names
    // PIL reports. Without one, the pointer keeps the format it was constructed with.
    if (explicit_format) {
      auto format = chat::enum_from_str<chat::ImageFormat>(*explicit_format);
      if (!format) {
        raise_value_error(format.error().to_string());
        return false;
      }
      pointer.format = *format;
    }
    pointer.width = explicit_size->first;
    pointer.height = explicit_size->second;
  }
  out = std::move(pointer);
  return true;
}

namespace {

// Frame count and frame rate of a WAV file, read by the decoder that renders
// it: the frames decoding gives, whatever the header states. A failure is
// ValueError "could not read WAV header from input_audio data: {reason}".
bool wav_info_from_bytes(PyObject* bytes, uint32_t& frames, uint32_t& rate) {
  // The span looks into the bytes object's own buffer without copying, so the caller must hold its
  // reference until this function returns.
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes)),
                                      static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  auto info = media::wav_info(data);
  // Collects the reason from either the decoder or the range check, so both end in the same
  // ValueError. A count of 4294967296 is one more than UINT32_MAX and is refused; the cast below
  // would turn it into 0.
  std::string failure;
  if (!info) {
    failure = std::move(info.error().message);
  } else if (info->frames > UINT32_MAX) {
    failure = "the audio decodes to " + std::to_string(info->frames) + " frames, more than an AudioPointer holds";
  }
  if (!failure.empty()) {
    raise_value_error("could not read WAV header from input_audio data: " + failure);
    return false;
  }
  frames = static_cast<uint32_t>(info->frames);
  rate = info->sample_rate;
  return true;
}

}  // namespace

// Checks the fields, decodes the base64 text, then takes the geometry by format. The format
// decides where it comes from: with wav, a "num_frames" or "sample_rate" in the dict is not read
// at all.
bool audio_part_from_oss(PyObject* value, chat::Content& out) {
  if (!PyDict_Check(value)) {
    raise_value_error("input_audio must be a {'data': str, 'format': str} object");
    return false;
  }
  Ref data_value, format_value;
  if (!dict_item(value, "data", data_value)) return false;
  if (!data_value) {
    raise_value_error("input_audio requires a 'data' field");
    return false;
  }
  std::string data;
  if (!Convert<std::string>::from_py(data_value.get(), data)) return false;
  if (!dict_item(value, "format", format_value)) return false;
  if (!format_value) {
    raise_value_error("input_audio missing 'format' field");
    return false;
  }
  std::string format_text;
  if (!Convert<std::string>::from_py(format_value.get(), format_text)) return false;
  const std::string format = chat::unicode_lower(format_text);
  auto mime = openai::audio_mime_type(format);
  if (!mime) {
    raise_value_error("Unsupported input_audio format " + debug_quoted(format) + "; expected wav, mp3, or flac");
    return false;
  }

  // Decoding is strict here, unlike for images: with validate=True a character outside the
  // alphabet raises, so base64 wrapped with line breaks is refused. The keyword is why
  // PyObject_Call is used in place of call_module.
  Ref b64decode = Ref::steal(module_attribute("base64", "b64decode"));
  if (!b64decode) return false;
  Ref args = Ref::steal(PyTuple_Pack(1, data_value.get()));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "validate", Py_True));
  if (!args || !kwargs) return false;
  Ref bytes = Ref::steal(PyObject_Call(b64decode.get(), args.get(), kwargs.get()));
  if (!bytes) {
    // An error that does not count as ordinary stays pending unchanged; the others are replaced by
    // a ValueError that carries their text.
    if (!pending_is_ordinary_error()) return false;
    Ref exception = Ref::steal(take_exception());
    raise_value_error("input_audio 'data' is not valid base64: " + exception_text(exception.get()));
    return false;
  }
  // wav_info_from_bytes reads the object with unchecked PyBytes macros, so the type must be
  // settled before it is called.
  if (!PyBytes_Check(bytes.get())) {
    PyErr_SetString(PyExc_TypeError, "base64.b64decode did not return bytes");
    return false;
  }

  uint32_t frames = 0, rate = 0;
  // For mp3 and flac the decoded bytes serve only to check the base64 text; the frame count and
  // rate are taken from the dict as stated.
  if (mime->format == chat::AudioFormat::kWav) {
    if (!wav_info_from_bytes(bytes.get(), frames, rate)) return false;
  } else {
    Ref frames_value, rate_value;
    if (!dict_item(value, "num_frames", frames_value) || !dict_item(value, "sample_rate", rate_value)) return false;
    if (!frames_value || !rate_value) {
      raise_value_error("input_audio with " + debug_quoted(format) +
                        " data must carry explicit 'num_frames' and 'sample_rate' (only wav metadata can be derived "
                        "from the bytes here)");
      return false;
    }
    if (!convert_u32(frames_value.get(), frames) || !convert_u32(rate_value.get(), rate)) return false;
  }
  // Tested after both branches, so it covers a rate read from a WAV as well as one from the dict.
  // A frame count of 0 is let through.
  if (rate == 0) {
    raise_value_error("input_audio (" + format + ") has sample_rate 0; a real sample rate is required");
    return false;
  }
  chat::AudioPointer pointer;
  // Rebuilds a data URI from the mime type found for the format and the caller's text, not from
  // the decoded bytes.
  pointer.location = "data:" + std::string(mime->mime_type) + ";base64," + data;
  pointer.format = mime->format;
  pointer.num_frames = frames;
  pointer.sample_rate = rate;
  out = std::move(pointer);
  return true;
}

}  // namespace wkz::py::openai_py
