// The fixture plug-ins: small modules built to do wrong, one fault each, built the one way
// (tests/fixtures/CMakeLists.txt) into one folder, where tests find them by name.
#pragma once

// The path of the fixture plug-in built from tests/fixtures/NAME.cpp, as a string literal.
#define ZKT_FIXTURE(name) ZKT_FIXTURE_FOLDER "/" name ".so"
