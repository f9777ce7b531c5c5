#pragma once

// The host's scene.
class nkScenegraph {
 public:
  nkScenegraph() = delete;
  // True while no scene is loaded.
  static bool isEmpty();
};
