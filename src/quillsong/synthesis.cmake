# The synthesis library; see CMakeLists.txt for what it holds.
