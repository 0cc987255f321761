# The intake library; see CMakeLists.txt for what it holds.
