#pragma once
#include <exception>
#include <string>

// Runs f and returns the text of the E it throws, or "" when nothing was thrown.
template <class E = std::exception, class F>
std::string thrown_text(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}
