# The stores library; see CMakeLists.txt for what it holds.
