#pragma once
// A callback interface the Ruby scripts implement by subclassing; the binding makes a
// director for every Ruby subclass instance so native code could call back into Ruby.
#include <string>

class INativeToRuby {
public:
    virtual ~INativeToRuby() = default;
    virtual void CallFromNative(const std::string& text) = 0;
};
