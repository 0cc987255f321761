# The audio library; see CMakeLists.txt for what it holds.
