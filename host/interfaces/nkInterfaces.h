#pragma once

#include <cstddef>
#include <typeindex>
#include <typeinfo>

#include "nkInterfaceObject.h"

// The host's registry of interface objects: every constructed nkInterfaceObject is
// in it until it is destroyed. The registry borrows the objects; their modules own
// them. Used on the host's thread only.
class nkInterfaces {
 public:
  nkInterfaces() = delete;

  // The object whose interfaceType() is `type`, the earliest registered when there
  // are several; null when there is none.
  static nkInterfaceObject* find(std::type_index type);

  // The object that implements the interface T, seen as T; null when none does.
  template <class T>
  static T* find() {
    return static_cast<T*>(find(std::type_index(typeid(T))));
  }

  // The number of registered objects.
  static std::size_t count();

 private:
  friend class nkInterfaceObject;
  static void add(nkInterfaceObject* object);
  static void remove(nkInterfaceObject* object);
};
