// _RendererBase and the objects of every renderer class. The payload holds
// the family renderer behind ChatRenderer, the Python tokenizer object, the
// parse-error converter and the parser factory; a family class adds its own
// level (thread-bound, possibly without fields) after it.
//
//   struct GptOssFields { std::string current_date; ... };
//   inline constexpr char kGptOssName[] = "_wkz_renderers::harmony::PyGptOssRenderer";
//   .basicsize = sizeof(FamilyRendererObject<GptOssFields>),
//   .dealloc = wrap<dealloc_family_renderer<GptOssFields, kGptOssName>>
//   constructor: ... return new_family_renderer_object(type, PyRenderer{...}, GptOssFields{...});
//   own method:  bind; check_family_threads<GptOssFields, kGptOssName>(self); SharedBorrow ...
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "chat/message.h"
#include "python/bind/borrow.h"
#include "python/bind/compat.h"
#include "python/bind/ref.h"
#include "python/bind/thread_binding.h"
#include "python/bind/type_object.h"
#include "python/render/parser_object.h"
#include "render/chat_renderer.h"

namespace wkz::py {

inline constexpr const char kRendererNativeName[] = "_wkz_renderers::renderer::PyRenderer";

struct PyRenderer {
  std::unique_ptr<const render::ChatRenderer> renderer;
  Ref tokenizer;  // the object the `tokenizer` property returns
  ParseErrorConverter parse_error_converter;
  ParserFactory parser_factory;
};

struct RendererObject {
  PyObject_HEAD
  BorrowFlag borrow;
  ThreadBoundLevel<PyRenderer> base;
};

// A family class level; `Own` may be an empty struct.
template <class Own>
struct FamilyRendererObject {
  RendererObject head;
  ThreadBoundLevel<Own> own;
};

TypeCell& renderer_base_class();

inline RendererObject* as_renderer(PyObject* self) { return reinterpret_cast<RendererObject*>(self); }

// A new object of `type` (the class the constructor was called on). Null with
// the error set; payload and fields are released then.
template <class Own>
PyObject* new_family_renderer_object(PyTypeObject* type, PyRenderer&& payload, Own&& own) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* object = reinterpret_cast<FamilyRendererObject<std::remove_cvref_t<Own>>*>(self);
  new (&object->head.borrow) BorrowFlag();
  object->head.base.emplace(std::move(payload));
  object->own.emplace(std::forward<Own>(own));
  return self;
}

template <class Own, const char* NativeName>
void dealloc_family_renderer(PyObject* self) {
  auto* object = reinterpret_cast<FamilyRendererObject<Own>*>(self);
  object->own.drop(NativeName);
  object->head.base.drop(kRendererNativeName);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The thread check of a method defined on a family class: the family level,
// then the base level (a mismatch is a broken invariant).
template <class Own, const char* NativeName>
void check_family_threads(PyObject* self) {
  auto* object = reinterpret_cast<FamilyRendererObject<Own>*>(self);
  object->own.check(NativeName);
  object->head.base.check(kRendererNativeName);
}

template <class Own>
Own& family_fields(PyObject* self) {
  return reinterpret_cast<FamilyRendererObject<Own>*>(self)->own.get();
}

// ValueError with the render error's text; null. An error marked as a host
// exception raises the exception deferred for it instead (deferred_exception.h).
PyObject* raise_render_error(const chat::RenderError& error);

// The prompt of the effort variant and a new parser for the messages (without
// the effort message): the 2-tuple, or null with the error set. Called under
// a shared borrow of the renderer.
PyObject* render_for_completion_with_effort(const PyRenderer& renderer, std::span<const chat::Message> messages,
                                            double effort);

}  // namespace wkz::py
