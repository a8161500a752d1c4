// The shared library is the whole of the area libraries (see CMakeLists.txt);
// this file only gives the target a source of its own.
