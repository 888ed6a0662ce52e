// The tests' application object on Qt's offscreen platform (made in qt_app.cpp), and the shared test helpers.
#pragma once

#include "test_util.h"
