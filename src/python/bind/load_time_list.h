// A list of records pushed by load-time initialisers (static objects of the
// extension), read afterwards. Pushing happens only while the library loads,
// on one thread, before anything reads the list, so no lock guards it; the
// head is constant-initialised, so it is null before the first push whatever
// the order of initialisation.
//
//   class SignatureRecord : public LoadTimeList<SignatureRecord> { ... };
//   for (auto* r = SignatureRecord::first(); r; r = r->next()) ...
#pragma once

namespace wkz::py {

template <class Record>
class LoadTimeList {
 public:
  LoadTimeList(const LoadTimeList&) = delete;
  LoadTimeList& operator=(const LoadTimeList&) = delete;

  // The most recently pushed record; the others follow through next().
  static const Record* first() { return last_; }
  const Record* next() const { return next_; }

 protected:
  LoadTimeList() : next_(last_) { last_ = static_cast<const Record*>(this); }

 private:
  static inline const Record* last_ = nullptr;
  const Record* next_;
};

}  // namespace wkz::py
