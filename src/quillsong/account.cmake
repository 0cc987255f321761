# The account library; see CMakeLists.txt for what it holds.
