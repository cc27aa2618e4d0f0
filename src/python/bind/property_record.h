// The type-stub description of properties: for a property row's getter and
// setter entries, the Python types the getter builds and the setter accepts,
// recorded by a load-time initialiser next to the conversion that fixes them
// (field() in object.h, typed_property below). Nothing in the module's own
// operations reads the record; the stub generator does, through the module's
// private _stub_descriptions().
#pragma once

#include "python/bind/arguments.h"
#include "python/bind/compat.h"
#include "python/bind/convert.h"
#include "python/bind/entry.h"
#include "python/bind/load_time_list.h"

namespace wkz::py {

class PropertyRecord : public LoadTimeList<PropertyRecord> {
 public:
  PropertyRecord(getter get, setter set, TypeText result, TypeText argument)
      : get_(get), set_(set), result_(result), argument_(argument) {}
  getter get() const { return get_; }
  setter set() const { return set_; }
  TypeText result() const { return result_; }
  TypeText argument() const { return argument_; }

 private:
  getter get_;
  setter set_;
  TypeText result_;
  TypeText argument_;
};

template <getter Get, setter Set, TypeText Result, TypeText Argument>
inline const PropertyRecord kPropertyRecord{Get, Set, Result, Argument};

// A property row whose getter builds a value of the conversion R's result
// type and whose setter takes the conversion A's argument type, as the two
// entry functions use them.
template <auto Get, auto Set, class R, class A>
PyGetSetDef typed_property(const char* name, const char* doc) {
  (void)kPropertyRecord<wrap<Get>, wrap<Set>, &result_type<R>, &A::argument_type>;
  return property<Get, Set>(name, doc);
}

}  // namespace wkz::py
