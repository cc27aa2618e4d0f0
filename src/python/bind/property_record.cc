#include "python/bind/property_record.h"

namespace wkz::py {
namespace {

// Filled by load-time initialisers only, so no lock guards it.
const PropertyRecord* g_last_record = nullptr;

}  // namespace

PropertyRecord::PropertyRecord(getter get, setter set, TypeText result, TypeText argument)
    : get_(get), set_(set), result_(result), argument_(argument), next_(g_last_record) {
  g_last_record = this;
}

const PropertyRecord* PropertyRecord::first() { return g_last_record; }

}  // namespace wkz::py
