# The gemini library; see CMakeLists.txt for what it holds.
