// Application states looked up by their type. Filled before the application runs and read-only
// afterwards, so lookups need no lock.
#pragma once

#include <cassert>
#include <memory>
#include <typeindex>
#include <unordered_map>

namespace kilu::shell {

class StateRegistry {
 public:
  // A second state of the same type replaces the first.
  template <class T>
  void add(std::shared_ptr<T> state) {
    states_[std::type_index(typeid(T))] = std::move(state);
  }

  template <class T>
  T* find() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // The state of type T; asking for one that was never added is a programming error.
  template <class T>
  T& get() const {
    T* state = find<T>();
    assert(state != nullptr && "state not managed");
    return *state;
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace kilu::shell
