#include "nkInterfaces.h"

#include <algorithm>
#include <vector>

namespace {

// Built on first use, so it exists before the first module's static object
// registers, and is destroyed after the last such object has left it.
std::vector<nkInterfaceObject*>& registry() {
  static std::vector<nkInterfaceObject*> objects;
  return objects;
}

}  // namespace

nkInterfaceObject* nkInterfaces::find(std::type_index type) {
  for (nkInterfaceObject* object : registry()) {
    if (object->interfaceType() == type) return object;
  }
  return nullptr;
}

std::size_t nkInterfaces::count() { return registry().size(); }

void nkInterfaces::add(nkInterfaceObject* object) { registry().push_back(object); }

void nkInterfaces::remove(nkInterfaceObject* object) {
  auto& objects = registry();
  objects.erase(std::remove(objects.begin(), objects.end(), object), objects.end());
}

nkInterfaceObject::nkInterfaceObject() { nkInterfaces::add(this); }

nkInterfaceObject::~nkInterfaceObject() { nkInterfaces::remove(this); }

// The stand-in host has nothing to prepare for its objects.
void nkInterfaceObject::onInitialize() {}
