"""The main job: a run of kelo_core on its bundled sample data."""
import kelo_core

print("kelo_core", kelo_core.__version__)
