import sys

from quadshift_cli.cli import main

sys.exit(main())
