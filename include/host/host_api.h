// Symbols of the host framework. The plug-in is built with hidden visibility,
// so every class and function that the host process provides must be marked
// here; otherwise the plug-in would try to bind them inside itself.
#pragma once

#define HOST_API __attribute__((visibility("default")))
