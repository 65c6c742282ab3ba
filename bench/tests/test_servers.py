"""nginx serves the data directory wherever the work directory is.

Needs nginx (it skips without it), not Wine."""

import http.client
import os
import shutil
import tempfile
import unittest

from ostrel_bench.servers import Nginx

CONTENT = b"served bytes\n" * 100


@unittest.skipIf(shutil.which("nginx") is None, "nginx is not installed")
class NginxTest(unittest.TestCase):
    def serve(self, workdir):
        datadir = os.path.join(workdir, "data")
        os.makedirs(datadir)
        with open(os.path.join(datadir, "file.bin"), "wb") as f:
            f.write(CONTENT)
        rundir = tempfile.mkdtemp(prefix="run-", dir=workdir)
        nginx = Nginx(rundir, datadir, "5m")
        nginx.start()
        self.addCleanup(nginx.stop)
        return nginx

    def get(self, nginx, location):
        connection = http.client.HTTPConnection("127.0.0.1", nginx.port,
                                                timeout=10)
        try:
            connection.request("GET", f"/{location}/file.bin")
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def test_a_private_work_directory_is_served(self):
        # mkdtemp makes directories of mode 0700, as `mktemp -d` does; as
        # root, workers that ran as nobody could not read below them.
        with tempfile.TemporaryDirectory() as outer:
            for name, workdir in [
                ("the work directory itself", os.path.join(outer, "w")),
                ("a directory above it", os.path.join(outer, "p", "w")),
            ]:
                with self.subTest(name):
                    os.makedirs(workdir)
                    for path in (outer, os.path.dirname(workdir), workdir):
                        os.chmod(path, 0o700)
                    nginx = self.serve(workdir)
                    for location in ("open", "limited"):
                        status, body = self.get(nginx, location)
                        self.assertEqual(status, 200, location)
                        self.assertEqual(body, CONTENT, location)
                    nginx.stop()


if __name__ == "__main__":
    unittest.main()
