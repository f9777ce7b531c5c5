#pragma once

// The host's controller, which drives the scene's animation.
class nkController {
 public:
  nkController() = delete;
  static bool isRunning();
};
