# The text library; see CMakeLists.txt for what it holds.
