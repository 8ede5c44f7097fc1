"""Record factories: importing the module opens the database; generated users, projects and
contributors (on SQLite and PostgreSQL, each in a process of its own)."""
import db_processes
from conftest import BUILD_DIR


def test_factories(db_dsn, tmp_path):
    # The PostgreSQL run also checks that the environment overrides the generated password.
    password = None if db_dsn.startswith("sqlite") else "from-the-environment"
    db_processes.run("check_factories", db_dsn, password,
                     env={"XDG_DATA_HOME": str(tmp_path)}, build_dir=BUILD_DIR)
