#pragma once
// A doubly linked list threaded through its elements: an element can be in
// several lists at once (one links member each), and joining or leaving one
// allocates nothing and takes constant time.

namespace pricelist::runtime {

template <class T>
struct listLinks {
  T* prev = nullptr;
  T* next = nullptr;
};

// `links` names the member of T that this list uses.
template <class T, listLinks<T> T::*links>
class intrusiveList {
 public:
  T* front() const { return first_; }
  static T* next(const T& element) { return (element.*links).next; }
  bool contains(const T& element) const { return (element.*links).prev || first_ == &element; }

  void pushBack(T& element) {
    listLinks<T>& k = element.*links;
    k.prev = last_;
    k.next = nullptr;
    (last_ ? (last_->*links).next : first_) = &element;
    last_ = &element;
  }

  // `element` must be in this list.
  void remove(T& element) {
    listLinks<T>& k = element.*links;
    (k.prev ? (k.prev->*links).next : first_) = k.next;
    (k.next ? (k.next->*links).prev : last_) = k.prev;
    k = {};
  }

 private:
  T* first_ = nullptr;
  T* last_ = nullptr;
};

}  // namespace pricelist::runtime
