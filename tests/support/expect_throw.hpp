#pragma once

#include <exception>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

namespace orbel::testing {

// Expects `fn` to throw exactly type E (or a subclass) whose message
// contains `text`; `exact` asks for the whole message to equal it.
template <class E, class Fn>
void expect_throw(Fn&& fn, const std::string& text, bool exact = false) {
  try {
    fn();
    ADD_FAILURE() << "no exception; expected " << typeid(E).name() << " with \"" << text << "\"";
  } catch (const E& e) {
    const std::string what = e.what();
    if (exact) {
      EXPECT_EQ(what, text);
    } else {
      EXPECT_NE(what.find(text), std::string::npos) << "message: " << what;
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected " << typeid(E).name() << " with \"" << text << "\", got "
                  << typeid(e).name() << ": " << e.what();
  }
}

}  // namespace orbel::testing
